// Renders the bench page with Pug for a number of seconds; prints renders/s and bytes.
'use strict';
const fs = require('fs');
const path = require('path');
const pug = require('pug');

const [templates, dataPath, seconds] = process.argv.slice(2);
const data = JSON.parse(fs.readFileSync(dataPath, 'utf8'));
const change = pug.compileFile(path.join(templates, 'change.pug'));
const page = pug.compileFile(path.join(templates, 'page.pug'));

function render() {
  const body = change(data);
  return page(Object.assign({}, data, { title: data.changeid, body }));
}

const html = render();
let n = 0;
let bytes = 0;
const start = process.cpuUsage();
let elapsed = 0;
for (;;) {
  // Byte length reads the whole string, so a lazily joined result is really built.
  bytes += Buffer.byteLength(render());
  n++;
  const used = process.cpuUsage(start);
    elapsed = (used.user + used.system) / 1e6;
  if (elapsed >= Number(seconds)) break;
}
fs.writeFileSync(dataPath + '.pug.html', html);
console.log(`renders_per_sec=${(n / elapsed).toFixed(1)} bytes=${Buffer.byteLength(html)}`);
