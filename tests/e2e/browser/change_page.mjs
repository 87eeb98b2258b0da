// The change page and the check page in a real browser, with the terminal's steps run from
// here (STEPS/push, STEPS/comment TEXT, STEPS/conflict):
//   - signed in, the change page is open before the first push; the push's checks appear and
//     go from pending to ok without a reload;
//   - the running check's page shows its lines as they arrive, then "eof";
//   - a failed check is retried and the browser lands on the new run's page;
//   - a comment made from the terminal appears without a reload;
//   - a region whose fetch fails is marked stale and the banner shows; the next pass clears both;
//   - a change merged first makes the page show a conflict with main, without a reload;
//   - with script off the same pages work by plain links and forms;
//   - nothing on any of those pages is refused by the farmer's content security policy.
// With SHOTS (a directory), the change, commit and check pages are photographed at phone and
// wide widths in light and dark.
//   node change_page.mjs FRONT_URL LOGIN_LINK CHANGE_ID STEPS [SHOTS]
import { chromium } from 'playwright-core';
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { watchPolicy } from './policy.mjs';

const [front, loginLink, id, steps, shots] = process.argv.slice(2);
const fail = (msg) => {
  throw new Error(msg);
};
const step = (name, ...args) =>
  execFileSync(join(steps, name), args, { encoding: 'utf8', stdio: ['ignore', 'pipe', 'inherit'] });
const changeURL = `${front}/change/${id}`;
const wait = { timeout: 90_000 };

const profile = mkdtempSync(join(tmpdir(), 'kelvane-chromium-'));
const launch = (dir, options = {}) =>
  chromium.launchPersistentContext(dir, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [
      '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync',
    ],
    ...options,
  });
let browser = await launch(profile);
try {
  let policy = await watchPolicy(browser);
  const page = await browser.newPage();
  let resp = await page.goto(loginLink);
  if (resp.status() !== 200) fail(`the login link answered ${resp.status()}`);

  // The page is open before anything was pushed.
  resp = await page.goto(changeURL);
  if (resp.status() !== 200) fail(`the change page answered ${resp.status()}`);
  await page.evaluate(() => { window.notReloaded = true; });
  if (!(await page.locator('#checks').innerText()).includes('(no checks)')) {
    fail('a change without a head shows checks');
  }
  if (!(await page.locator('#diff').innerText()).includes('(no diff)')) fail('no "(no diff)"');

  // Remembers whether a pending check was ever shown.
  await page.evaluate(() => {
    window.sawPending = false;
    new MutationObserver(() => {
      if (document.querySelector('#checks .check-pending')) window.sawPending = true;
    }).observe(document.getElementById('checks'), { childList: true, subtree: true });
  });
  const head = step('push').trim();
  if (!/^[0-9a-f]{40}$/.test(head)) fail(`push printed ${head}`);

  // The slow check's page while it runs (or waits): its lines arrive one by one.
  const slowLink = page.locator('#checks li.check a', { hasText: 'slow' });
  await slowLink.waitFor(wait);
  const slowURL = await slowLink.getAttribute('href');
  const watch = await browser.newPage();
  resp = await watch.goto(front + slowURL);
  if (resp.status() !== 200) fail(`the slow check's page answered ${resp.status()}`);
  if (await watch.locator('#live-output').count() === 1) {
    await watch.locator('#live-output', { hasText: 'line 2' }).waitFor(wait);
    const early = await watch.locator('#live-output').innerText();
    if (early.includes('line 8')) fail('all lines came at once');
    await watch.locator('#live-eof').waitFor({ state: 'visible', ...wait });
    const all = await watch.locator('#live-output').innerText();
    if (!all.includes('line 8')) fail(`the live output ends early: ${all}`);
  } else {
    fail('the slow check had finished before its page opened: no live output to watch');
  }
  await watch.reload();
  if (!(await watch.locator('pre.check-output').innerText()).includes('line 8')) {
    fail('the stored output of the slow check is not shown');
  }
  await watch.close();

  // Meanwhile the checks went from pending to ok on the change page, without a reload.
  await page.locator('#checks li.check-ok', { hasText: 'fast' }).waitFor(wait);
  if (!(await page.evaluate(() => window.sawPending))) fail('no check was ever shown pending');
  await page.locator('#diff .diff-file', { hasText: 'main.go' }).waitFor(wait);
  await page.locator('#header', { hasText: 'the change' }).waitFor(wait);
  if (!(await page.evaluate(() => window.notReloaded))) fail('the page reloaded');
  const etag = await page.locator('#diff').getAttribute('data-etag');
  if (etag !== `"${head}"`) fail(`the diff region's ETag is ${etag}, not the head`);

  // The flaky check failed; its page offers retry, which leads to the new run's page.
  const flaky = page.locator('#checks li.check-fail a', { hasText: 'flaky' });
  await flaky.waitFor(wait);
  const flakyURL = await flaky.getAttribute('href');
  await page.locator('#checks li.check-ok', { hasText: 'slow' }).waitFor(wait);
  if (shots) await photograph(browser, shots, [
    ['change', changeURL],
    ['commit', `${changeURL}/${head}`],
    ['check', front + slowURL],
    ['check-failed', front + flakyURL],
  ]);

  const retryPage = await browser.newPage();
  await retryPage.goto(front + flakyURL);
  if (!(await retryPage.locator('pre.check-output').innerText()).includes('first try fails')) {
    fail('the failed run does not show its output');
  }
  // The page script posts the form; an Ajax-Location to another origin is not followed, and
  // the form is then posted the ordinary way.
  let answeredElsewhere = 0;
  await retryPage.route('**/retry', async (route) => {
    if (route.request().headers()['ajax-referer'] && answeredElsewhere === 0) {
      answeredElsewhere++;
      await route.fulfill({ status: 200, headers: { 'Ajax-Location': 'https://elsewhere.example/' } });
      return;
    }
    await route.continue();
  });
  await Promise.all([
    retryPage.waitForURL((u) => u.pathname.startsWith('/checks/') && u.href !== front + flakyURL,
      wait),
    retryPage.locator('form.retry button').click(),
  ]);
  if (answeredElsewhere !== 1) fail('the retry was not posted by the page script');
  if (!retryPage.url().startsWith(front)) fail(`retry went to ${retryPage.url()}`);
  const retriedURL = retryPage.url();
  await retryPage.locator('#live-eof, pre.check-output').first().waitFor(wait);
  await retryPage.close();
  await page.locator('#checks li.check-ok', { hasText: 'flaky' }).waitFor(wait);
  const flakyNow = await page.locator('#checks li.check a', { hasText: 'flaky' }).getAttribute('href');
  if (front + flakyNow !== retriedURL) fail(`the page links ${flakyNow}, retry went to ${retriedURL}`);

  // A comment from the terminal appears.
  step('comment', 'Reviewed from the terminal.');
  await page.locator('#comments', { hasText: 'Reviewed from the terminal.' }).waitFor(wait);

  // A region whose fetch fails is stale and the banner shows; the next good pass clears both.
  await page.route('**/comments', (route) => route.fulfill({ status: 500, body: 'broken\n' }));
  step('comment', 'A second remark.');
  await page.locator('#comments.stale').waitFor(wait);
  await page.locator('.live-down').waitFor({ state: 'visible', ...wait });
  if ((await page.locator('.live-down').innerText()).trim() !== 'not updating -- reload') {
    fail('the banner says something else');
  }
  await page.unroute('**/comments');
  step('comment', 'A third remark.');
  await page.locator('#comments', { hasText: 'A third remark.' }).waitFor(wait);
  await page.locator('#comments:not(.stale)').waitFor(wait);
  await page.locator('.live-down').waitFor({ state: 'hidden', ...wait });

  // The base moves under the change: a conflict appears.
  step('conflict');
  await page.locator('#conflicts', { hasText: 'conflicts with main' }).waitFor(wait);
  if (!(await page.locator('#conflicts').innerText()).includes('change.txt')) {
    fail('the conflict does not name change.txt');
  }
  if (!(await page.evaluate(() => window.notReloaded))) fail('the page reloaded');
  await page.close();
  policy.check();

  // Script off: the same pages by plain links and forms.
  const cookies = await browser.cookies();
  await browser.close();
  rmSync(profile, { recursive: true, force: true });
  browser = await launch(mkdtempSync(join(tmpdir(), 'kelvane-chromium-')), { javaScriptEnabled: false });
  await browser.addCookies(cookies);
  policy = await watchPolicy(browser);
  const plain = await browser.newPage();
  resp = await plain.goto(changeURL);
  if (resp.status() !== 200) fail(`without script the change page answered ${resp.status()}`);
  if (!(await plain.locator('#comments').innerText()).includes('A third remark.')) {
    fail('without script the comments are missing');
  }
  await plain.locator('#checks li.check a', { hasText: 'fast' }).click();
  if (!(await plain.locator('pre.check-output').innerText()).includes('fast ok')) {
    fail('without script the check page shows no output');
  }
  await plain.locator('nav a', { hasText: head.slice(0, 8) }).click();
  if (!(await plain.locator('main').innerText()).includes('the change')) {
    fail('without script the commit page shows no subject');
  }
  // Retry by a plain form post: the answer is a redirect to the new run's page.
  await plain.goto(front + flakyURL);
  await Promise.all([
    plain.waitForURL((u) => u.pathname.startsWith('/checks/') && u.href !== front + flakyURL &&
      u.href !== retriedURL, wait),
    plain.locator('form.retry button').click(),
  ]);
  policy.check();
  console.log('ok');
} finally {
  await browser.close();
  rmSync(profile, { recursive: true, force: true });
}

// Screenshots of each page at a phone's and a wide screen's width, light and dark.
async function photograph(context, dir, pages) {
  mkdirSync(dir, { recursive: true });
  const shot = await context.newPage();
  for (const [name, url] of pages) {
    for (const [width, label] of [[390, 'phone'], [1400, 'wide']]) {
      for (const scheme of ['light', 'dark']) {
        await shot.setViewportSize({ width, height: width < 800 ? 844 : 900 });
        await shot.emulateMedia({ colorScheme: scheme });
        await shot.goto(url);
        await shot.waitForTimeout(300);
        await shot.screenshot({ path: join(dir, `${name}-${label}-${scheme}.png`), fullPage: false });
      }
    }
  }
  await shot.close();
}
