// The whole sign-in path in a real browser: the first link shows the welcome page with a token
// and the git setup line; the same link again is "already been used"; after logout a page sends
// the browser to the sign-in page, and a second link brings it back to that page; logout ends
// the session. Nothing on those pages is refused by the farmer's content security policy.
//   node sign_in.mjs FRONT_URL FIRST_LINK SECOND_LINK
import { chromium } from 'playwright-core';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { watchPolicy } from './policy.mjs';

const [front, first, second] = process.argv.slice(2);
const fail = (msg) => {
  throw new Error(msg);
};
const profile = mkdtempSync(join(tmpdir(), 'kelvane-chromium-'));
// A fresh profile each run (playwright passes it as --user-data-dir).
const browser = await chromium.launchPersistentContext(profile, {
  executablePath: '/usr/bin/chromium',
  headless: true,
  args: [
    '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync',
  ],
});
try {
  const policy = await watchPolicy(browser);
  const page = await browser.newPage();
  const text = async () => await page.locator('body').innerText();

  let resp = await page.goto(first);
  if (resp.status() !== 200) fail(`first link answered ${resp.status()}`);
  let body = await text();
  if (!body.includes('welcome to kelvane')) fail(`no welcome page: ${body}`);
  if (!body.includes(`kelvane git setup ${front}/git`)) fail(`no git setup line: ${body}`);
  const token = (await page.locator('pre.token').innerText()).trim();
  if (!/^[0-9a-f]{48}$/.test(token)) fail(`no token shown: ${token}`);
  if (resp.headers()['cache-control'] !== 'no-store') fail('the welcome page may be stored');

  resp = await page.goto(first);
  if (resp.status() !== 401) fail(`the link again answered ${resp.status()}`);
  if (!(await text()).includes('already been used')) fail('no "already been used" page');

  await page.goto(`${front}/logout`);
  if (new URL(page.url()).pathname !== '/login') fail(`logout went to ${page.url()}`);
  await page.goto(`${front}/settings?since=1`);
  if (new URL(page.url()).pathname !== '/login') fail(`no session, yet ${page.url()} opened`);

  await page.goto(second);
  if (page.url() !== `${front}/settings?since=1`) fail(`second sign-in went to ${page.url()}`);

  await page.goto(`${front}/logout`);
  await page.goto(`${front}/`);
  if (new URL(page.url()).pathname !== '/login') fail(`after logout / showed ${page.url()}`);
  policy.check();
  console.log('ok');
} finally {
  await browser.close();
  rmSync(profile, { recursive: true, force: true });
}
