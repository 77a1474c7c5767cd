// Opens a Trace Event Format file in speedscope, served on 127.0.0.1, in a
// headless Chromium, and waits for speedscope to show it:
//   node speedscope_load.mjs SPEEDSCOPE_DIR TRACE_JSON CHROMIUM USER_DATA_DIR TIMEOUT_MS
// Prints "loaded: TITLE" and ends with 0 once the profile is shown; ends with
// 1 and says why when speedscope reports an error or the time runs out.
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import {chromium} from 'playwright-core';

const [root, trace, executable, userData, timeoutText] = process.argv.slice(2);
const timeout = Number(timeoutText);
const types = {'.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.json': 'application/json',
               '.wasm': 'application/wasm', '.png': 'image/png', '.woff2': 'font/woff2', '.ico': 'image/x-icon'};

const server = http.createServer((req, res) => {
  const url = new URL(req.url, 'http://127.0.0.1');
  const file = url.pathname === '/trace.json' ? trace : path.join(root, path.normalize(url.pathname));
  if (!file.startsWith(root) && file !== trace) {
    res.writeHead(403).end();
    return;
  }
  fs.readFile(file, (err, data) => {
    if (err) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, {'Content-Type': types[path.extname(file)] ?? 'application/octet-stream'}).end(data);
  });
});
await new Promise(resolve => server.listen(0, '127.0.0.1', resolve));
const port = server.address().port;

const args = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
              '--disable-component-update', '--disable-sync'];
if (process.getuid() === 0)
  args.push('--no-sandbox');
let status = 1;
const context = await chromium.launchPersistentContext(userData, {executablePath: executable, headless: true, args,
                                                                  timeout});
try {
  const page = await context.newPage();
  const base = `http://127.0.0.1:${port}`;
  await page.goto(`${base}/index.html#profileURL=${encodeURIComponent(base + '/trace.json')}`, {timeout});
  // speedscope names the page after the profile once it shows one.
  await page.waitForFunction(() => document.title !== 'speedscope' && document.title.endsWith(' - speedscope'),
                             null, {timeout});
  const body = await page.evaluate(() => document.body.innerText);
  if (/something went wrong|could not|failed/i.test(body)) {
    console.log(`speedscope reports: ${body.slice(0, 300)}`);
  } else {
    console.log(`loaded: ${await page.title()}`);
    status = 0;
  }
} catch (e) {
  console.log(`not loaded: ${e.message.split('\n')[0]}`);
} finally {
  await context.close();
  server.close();
}
process.exit(status);
