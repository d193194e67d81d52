// Parses each file named on the command line as one JSON document and prints, per file,
// "ok" and the document's config_name re-encoded by JSON.stringify; exits 1 at the first
// file that does not parse.
const fs = require('fs');
for (const path of process.argv.slice(2)) {
  let doc;
  try {
    doc = JSON.parse(fs.readFileSync(path, 'utf8'));
  } catch (e) {
    console.log(`${path}: ${e.message}`);
    process.exit(1);
  }
  console.log(`ok ${JSON.stringify(doc.config_name)}`);
}
