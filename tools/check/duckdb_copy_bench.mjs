// Baseline for bench/parquet_bench: loads a Parquet file into an in-memory DuckDB table (not
// timed), then times DuckDB writing that table with COPY ... (FORMAT parquet, COMPRESSION
// zstd) on one thread. Prints "rows ROWS ms MILLISECONDS bytes SIZE".
import { DuckDBInstance } from '@duckdb/node-api';
import { statSync } from 'node:fs';

const [input, output] = process.argv.slice(2);
const quote = (s) => `'${s.replaceAll("'", "''")}'`;
const instance = await DuckDBInstance.create(':memory:');
const conn = await instance.connect();
await conn.run(`CREATE TABLE t AS SELECT * FROM read_parquet(${quote(input)})`);
const rows = (await conn.runAndReadAll('SELECT count(*) FROM t')).getRows()[0][0];
await conn.run('SET threads = 1');
const start = performance.now();
await conn.run(`COPY t TO ${quote(output)} (FORMAT parquet, COMPRESSION zstd)`);
const ms = performance.now() - start;
console.log(`rows ${rows} ms ${ms.toFixed(1)} bytes ${statSync(output).size}`);
conn.closeSync();
instance.closeSync();
