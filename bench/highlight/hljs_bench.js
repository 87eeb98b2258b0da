// Highlights files with highlight.js for a number of seconds; prints MB/s.
'use strict';
const fs = require('fs');
const hljs = require('highlight.js');

const [seconds, ...files] = process.argv.slice(2);
for (const arg of files) {
  const [lang, path] = arg.split('=');
  const code = fs.readFileSync(path, 'utf8');
  const bytes = Buffer.byteLength(code);
  let n = 0;
  let elapsed = 0;
  const start = process.cpuUsage();
  for (;;) {
    const html = hljs.highlight(code, { language: lang, ignoreIllegals: true }).value;
    if (html.length === 0) throw new Error('empty output');
    n++;
    const used = process.cpuUsage(start);
    elapsed = (used.user + used.system) / 1e6;
    if (elapsed >= Number(seconds)) break;
  }
  console.log(`${lang} mb_per_sec=${(n * bytes / elapsed / 1e6).toFixed(3)}`);
}
