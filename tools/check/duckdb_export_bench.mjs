// Baselines for bench/export_bench, timed inside DuckDB's own process: loads a Parquet file
// into an in-memory table t (not timed), then runs each job three times and prints the median.
//
//   node duckdb_export_bench.mjs IN.parquet OUTDIR JOB...
//   JOB: csv:THREADS | parquet:THREADS | jsoncsv:THREADS:LOG.jsonl
//
// Prints one line per job: "JOB ms MEDIAN_MS bytes OUTPUT_SIZE".
import { DuckDBInstance } from '@duckdb/node-api';
import { statSync, rmSync } from 'node:fs';

const [input, outdir, ...jobs] = process.argv.slice(2);
const quote = (s) => `'${s.replaceAll("'", "''")}'`;
const instance = await DuckDBInstance.create(':memory:');
const conn = await instance.connect();
if (input !== '-') await conn.run(`CREATE TABLE t AS SELECT * FROM read_parquet(${quote(input)})`);
for (const job of jobs) {
  const [kind, threads, log] = job.split(':');
  await conn.run(`SET threads = ${Number(threads)}`);
  const out = `${outdir}/duckdb-${kind}-${threads}.${kind === 'parquet' ? 'parquet' : 'csv'}`;
  let sql;
  if (kind === 'csv') sql = `COPY t TO ${quote(out)} (HEADER)`;
  else if (kind === 'parquet') sql = `COPY t TO ${quote(out)} (FORMAT parquet, COMPRESSION zstd)`;
  else sql = `COPY (SELECT * FROM read_json_auto(${quote(log)}, format='newline_delimited')) TO ${quote(out)} (HEADER)`;
  const times = [];
  let bytes = 0;
  for (let i = 0; i < 3; i++) {
    const start = performance.now();
    await conn.run(sql);
    times.push(performance.now() - start);
    bytes = statSync(out).size;
    rmSync(out);
  }
  times.sort((a, b) => a - b);
  console.log(`${job} ms ${times[1].toFixed(1)} bytes ${bytes}`);
}
conn.closeSync();
instance.closeSync();
