// Reads an Arrow IPC file with apache-arrow and prints its schema, batch sizes and values as
// one line of JSON: int64 as exact digits, float64 as the hex of its bits, timestamps as
// milliseconds (apache-arrow's form), dictionaries decoded, lists and structs nested.
'use strict';
const fs = require('fs');
const arrow = require('apache-arrow');

const units = ['s', 'ms', 'us', 'ns'];

function typeName(t) {
  switch (t.typeId) {
    case arrow.Type.Int: return `${t.isSigned ? '' : 'u'}int${t.bitWidth}`;
    case arrow.Type.Float: return t.precision === arrow.Precision.DOUBLE ? 'float64' : `float(${t.precision})`;
    case arrow.Type.Utf8: return 'utf8';
    case arrow.Type.Bool: return 'bool';
    case arrow.Type.Timestamp: return `timestamp[${units[t.unit]},${t.timezone ?? ''}]`;
    case arrow.Type.List: return `list<${fieldName(t.children[0])}>`;
    case arrow.Type.Struct: return `struct<${t.children.map(fieldName).join(',')}>`;
    case arrow.Type.Dictionary: return `dictionary<${typeName(t.indices)},${typeName(t.dictionary)}>`;
    default: return `other(${t})`;
  }
}
function fieldName(f) { return `${f.name}:${typeName(f.type)}${f.nullable ? '' : ' not null'}`; }

function hexBits(x) {
  const dv = new DataView(new ArrayBuffer(8));
  dv.setFloat64(0, x, true);
  return '0x' + dv.getBigUint64(0, true).toString(16);
}

function value(v, t) {
  if (v === null || v === undefined) return 'null';
  switch (t.typeId) {
    case arrow.Type.Int: return typeof v === 'bigint' ? v.toString() : String(v);
    case arrow.Type.Float: return JSON.stringify(hexBits(v));
    case arrow.Type.Timestamp: return typeof v === 'bigint' ? v.toString() : String(v);
    case arrow.Type.Bool: return v ? 'true' : 'false';
    case arrow.Type.Utf8: return JSON.stringify(v);
    case arrow.Type.Dictionary: return value(v, t.dictionary);
    case arrow.Type.List: {
      const out = [];
      for (let i = 0; i < v.length; i++) out.push(value(v.get(i), t.children[0].type));
      return '[' + out.join(',') + ']';
    }
    case arrow.Type.Struct:
      return '{' + t.children.map((f) => JSON.stringify(f.name) + ':' + value(v[f.name], f.type)).join(',') + '}';
    default: return JSON.stringify(String(v));
  }
}

const table = arrow.tableFromIPC(fs.readFileSync(process.argv[2]));
const schema = table.schema.fields.map((f) =>
  `{"name":${JSON.stringify(f.name)},"type":${JSON.stringify(typeName(f.type))},"nullable":${f.nullable}}`);
const md = [...table.schema.metadata].map(([k, v]) => `[${JSON.stringify(k)},${JSON.stringify(v)}]`);
const fmd = table.schema.fields.map((f) => '[' + [...f.metadata].map(([k, v]) => `[${JSON.stringify(k)},${JSON.stringify(v)}]`).join(',') + ']');
const batches = table.batches.map((b) => b.numRows);
const columns = table.schema.fields.map((f, c) => {
  const col = table.getChildAt(c);
  const vals = [];
  for (let i = 0; i < table.numRows; i++) vals.push(value(col.get(i), f.type));
  return '[' + vals.join(',') + ']';
});
process.stdout.write(`{"schema":[${schema.join(',')}],"metadata":[${md.join(',')}],"field_metadata":[${fmd.join(',')}],"batches":[${batches.join(',')}],"columns":[${columns.join(',')}]}\n`);
