// Writes an Arrow IPC file with apache-arrow, for our reader to read: two batches of
// int32, int64, float64, bool, utf8 (with nulls), timestamp[s, UTC] and a dictionary column.
'use strict';
const fs = require('fs');
const arrow = require('apache-arrow');

const ts = new arrow.TimestampSecond('UTC');
const dict = new arrow.Dictionary(new arrow.Utf8(), new arrow.Int32());
const cols = {
  i32: arrow.vectorFromArray([1, null, -3, 11, null, -3], new arrow.Int32()),
  i64: arrow.vectorFromArray([9007199254740993n, -1n, null, 9007199254741003n, -1n, null], new arrow.Int64()),
  f64: arrow.vectorFromArray([0.5, null, -1e300, 0.5, null, -1e300], new arrow.Float64()),
  b: arrow.vectorFromArray([true, false, null, true, false, null], new arrow.Bool()),
  s: arrow.vectorFromArray(['grüße', null, '', 'grüße', null, ''], new arrow.Utf8()),
  t: arrow.vectorFromArray([1700000000000, null, 0, 1700000000000, null, 0], ts),
  d: arrow.vectorFromArray(['red', 'blue', 'red', 'red', 'blue', 'red'], dict),
};
const whole = new arrow.Table(cols);
// Two batches sharing one dictionary (the file format allows no replacement).
const table = new arrow.Table([...whole.slice(0, 3).batches, ...whole.slice(3).batches]);
fs.writeFileSync(process.argv[2], arrow.tableToIPC(table, 'file'));
