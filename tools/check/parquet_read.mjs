// Reads a Parquet file with hyparquet (ZSTD pages through hyparquet-compressors) and prints
// its schema, row groups and values as one line of JSON: int64 as exact digits, doubles as the
// hex of their bits, timestamps as milliseconds since the epoch.
import { asyncBufferFromFile, parquetMetadataAsync, parquetReadObjects } from 'hyparquet';
import { compressors } from 'hyparquet-compressors';

const path = process.argv[2];
const file = await asyncBufferFromFile(path);
const metadata = await parquetMetadataAsync(file);
const leaves = metadata.schema.slice(1);

function describe(e) {
  let s = `${e.type} ${e.repetition_type}`;
  if (e.converted_type) s += ` ${e.converted_type}`;
  const l = e.logical_type;
  if (l) s += ` ${l.type}` + (l.type === 'TIMESTAMP' ? `(${l.isAdjustedToUTC ? 'utc' : 'local'},${l.unit})` : '');
  return s;
}

function hexBits(x) {
  const dv = new DataView(new ArrayBuffer(8));
  dv.setFloat64(0, x, true);
  return '0x' + dv.getBigUint64(0, true).toString(16);
}

function value(v, e) {
  if (v === null || v === undefined) return 'null';
  if (v instanceof Date) return String(v.getTime());
  if (typeof v === 'bigint') return v.toString();
  if (typeof v === 'boolean') return v ? 'true' : 'false';
  if (typeof v === 'string') return JSON.stringify(v);
  if (typeof v === 'number') return e.type === 'DOUBLE' ? JSON.stringify(hexBits(v)) : String(v);
  return JSON.stringify(String(v));
}

const rows = await parquetReadObjects({ file, compressors });
const schema = leaves.map((e) => `{"name":${JSON.stringify(e.name)},"type":${JSON.stringify(describe(e))}}`);
const groups = metadata.row_groups.map((g) => String(g.num_rows));
const columns = leaves.map((e) => '[' + rows.map((r) => value(r[e.name], e)).join(',') + ']');
process.stdout.write(`{"num_rows":${metadata.num_rows},"schema":[${schema.join(',')}],"row_groups":[${groups.join(',')}],"columns":[${columns.join(',')}]}\n`);
