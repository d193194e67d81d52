// Baseline for bench/fakedata_bench: the npm fake-data package producing, per row, the same
// five values as the benchmark's template (full name, e-mail, city, an integer from 1 to
// 1000, a date in 2020..2024 as YYYY-MM-DD) joined into one text, on one thread, seeded.
// Prints "rows ROWS ms MILLISECONDS".
import { faker } from '@faker-js/faker';

const rows = Number(process.argv[2] ?? 200000);
faker.seed(42);
const from = new Date('2020-01-01T00:00:00Z');
const to = new Date('2024-12-31T23:59:59Z');
const row = () =>
  `${faker.person.fullName()} ${faker.internet.email()} ${faker.location.city()} ` +
  `${faker.number.int({ min: 1, max: 1000 })} ` +
  `${faker.date.between({ from, to }).toISOString().slice(0, 10)}`;

let sink = 0;
for (let i = 0; i < Math.min(rows, 20000); i++) sink += row().length;  // warm-up
const start = performance.now();
for (let i = 0; i < rows; i++) sink += row().length;
const ms = performance.now() - start;
if (sink === 0) process.exit(1);
console.log(`rows ${rows} ms ${ms.toFixed(1)}`);
