// The dashboard in a real browser on the whole stack (see dashboard_browser_test.sh):
//   KELVANE=... DEV_TOKEN=... SLUG=... GONE=... GIT_URL=... WORK=... \
//     node dashboard.mjs FRONT_URL SIGN_IN_LINK
// A page served from another port of the same host frames the settings page of the signed-in
// operator and must show nothing of it; no page the test visits has anything refused by the
// farmer's content security policy.
// With SCREENSHOTS=DIR, photographs home, a repo, a deploy and settings there, on a phone and a
// wide screen, in light and dark.
import { chromium } from 'playwright-core';
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { watchPolicy } from './policy.mjs';

const [front, link] = process.argv.slice(2);
const { KELVANE, DEV_TOKEN, SLUG, GONE, GIT_URL, WORK, SCREENSHOTS } = process.env;
const fail = (msg) => {
  throw new Error(msg);
};
const step = (msg) => console.log(`-- ${msg}`);

// A command of the developer's; its output, or the failure with its output.
const run = (cmd, args, cwd) => {
  try {
    return { ok: true, out: execFileSync(cmd, args, { cwd, encoding: 'utf8', stdio: 'pipe' }) };
  } catch (e) {
    return { ok: false, out: `${e.stdout ?? ''}${e.stderr ?? ''}` };
  }
};
const must = (cmd, args, cwd) => {
  const r = run(cmd, args, cwd);
  if (!r.ok) fail(`${cmd} ${args.join(' ')}: ${r.out}`);
  return r.out.trim();
};
const api = async (method, path, body) => {
  const r = await fetch(`${front}${path}`, {
    method,
    headers: { Authorization: `Bearer ${DEV_TOKEN}`, 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await r.text();
  return { status: r.status, text, json: () => JSON.parse(text) };
};

const profile = mkdtempSync(join(tmpdir(), 'kelvane-chromium-'));
const browser = await chromium.launchPersistentContext(profile, {
  executablePath: '/usr/bin/chromium',
  headless: true,
  viewport: { width: 1400, height: 900 },
  args: [
    '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync',
  ],
});
// Another site on this host, as another local service (or a page opened from one) would be: it
// frames the settings page. Same host, so the browser sends the session cookie along.
const framer = createServer((req, res) => {
  res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
  res.end(`<!doctype html><title>framer</title>
<iframe id="framed" src="${front}/settings" width="1200" height="800"></iframe>`);
});
await new Promise((resolve) => framer.listen(0, '127.0.0.1', resolve));
const framerURL = `http://127.0.0.1:${framer.address().port}/`;
try {
  const policy = await watchPolicy(browser);
  const page = await browser.newPage();
  const text = async (sel = 'body') => await page.locator(sel).innerText();
  // Submits the form holding the button named label (the first, or the one inside scope).
  const submit = async (label, fields = {}, scope = page) => {
    const button = scope.locator(`form button:text-is("${label}")`).first();
    const form = button.locator('xpath=ancestor::form[1]');
    for (const [name, value] of Object.entries(fields)) {
      const field = form.locator(`[name="${name}"]`);
      if ((await field.evaluate((e) => e.tagName)) === 'SELECT') await field.selectOption(value);
      else await field.fill(value);
    }
    const [resp] = await Promise.all([page.waitForNavigation(), button.click()]);
    return resp;
  };
  const settingsError = async () => {
    const e = page.locator('main .error[role="alert"]');
    return (await e.count()) ? (await e.innerText()).trim() : '';
  };

  step('sign in');
  await page.goto(link);
  let resp = await page.goto(`${front}/settings`);
  if (resp.status() !== 200) fail(`settings answered ${resp.status()}`);

  step('the policy is on: an inline script is refused, and the watch sees it');
  await page.evaluate(() => {
    const s = document.createElement('script');
    s.textContent = 'window.inlineRan = true;';
    document.body.append(s);
  });
  // The refusal reaches the watch as an event and as a console message; both are taken here.
  await page.waitForTimeout(500);
  if (await page.evaluate(() => window.inlineRan === true)) fail('an inline script ran');
  const refusals = policy.take();
  if (!refusals.some((r) => r.includes('script-src'))) fail(`no refusal seen: ${refusals}`);

  step('no other site frames a page');
  const framing = await browser.newPage();
  policy.ignore(framing);
  await framing.goto(framerURL);
  for (const frame of framing.frames()) {
    if (frame === framing.mainFrame()) continue;
    let shown = { text: '', regions: 0 };
    try {
      shown = await frame.evaluate(() => ({
        text: document.body ? document.body.innerText : '',
        regions: document.querySelectorAll('#access, #repos, form').length,
      }));
    } catch {
      // A refused frame holds the browser's own error document, which may not be reachable.
    }
    if (shown.regions > 0 || shown.text.includes('tokens')) {
      fail(`${framerURL} frames ${frame.url()}, showing: ${shown.text.slice(0, 200)}`);
    }
  }
  await framing.close();

  step('register two repos');
  for (const name of [SLUG, GONE]) {
    resp = await submit('add repo', { owner: 'acme', name, slug: name });
    if (new URL(page.url()).pathname !== '/settings') fail(`add repo went to ${page.url()}`);
    if (await settingsError()) fail(`add repo refused: ${await settingsError()}`);
  }
  resp = await submit('add repo', { owner: 'acme', name: 'x', slug: 'Bad Slug' });
  if (resp.status() !== 400) fail(`a bad slug answered ${resp.status()}`);
  if (!(await settingsError()).includes("slug must be alphanumeric, '_', or '-'")) {
    fail(`a bad slug: ${await settingsError()}`);
  }
  // The repos seed from their mirrors in the background.
  for (let i = 0; ; i++) {
    await page.goto(`${front}/settings`);
    const row = page.locator('#repos tr', { hasText: SLUG }).first();
    if ((await row.innerText()).includes('ready')) break;
    if (i > 100) fail(`${SLUG} never became ready: ${await row.innerText()}`);
    await page.waitForTimeout(200);
  }

  step('services');
  resp = await submit('add service', { repo: SLUG, name: 'web prod' });
  if (resp.status() !== 400) fail(`a blank in a service name answered ${resp.status()}`);
  if ((await settingsError()) !== "service name must be alphanumeric, '_', or '-'") {
    fail(`a blank in a service name: ${await settingsError()}`);
  }
  resp = await submit('add service', { repo: 'nosuch', name: 'web-prod' });
  if ((await settingsError()) !== 'unknown repo nosuch') fail(`unknown repo: ${await settingsError()}`);
  await submit('add service', { repo: SLUG, name: 'web-prod' });
  await submit('add service', { repo: SLUG, name: 'web-staging' });
  const svc = page.locator('#repos tr', { hasText: 'web-staging' }).filter({ hasText: SLUG });
  if (!(await svc.innerText()).includes('(not deployed)')) fail(`service row: ${await svc.innerText()}`);
  await submit('remove', {}, svc);
  if ((await page.locator('#repos tr', { hasText: 'web-staging' }).filter({ hasText: SLUG }).count()) !== 0) {
    fail('web-staging was not removed');
  }

  step('a token, shown once');
  const tokenCount = async () => (await text('#access h3:has-text("tokens") .count')).trim();
  resp = await submit('create token', {}, page.locator('#access'));
  if (resp.headers()['cache-control'] !== 'no-store') fail('the token page may be stored');
  const minted = (await text('pre.new-token')).trim();
  if (!/^[0-9a-f]{48}$/.test(minted)) fail(`no token shown: ${minted}`);
  if (!new URL(page.url()).search.startsWith('?shown=')) fail(`token page at ${page.url()}`);
  const afterMint = await tokenCount();
  resp = await page.reload();
  if ((await page.locator('pre.new-token').count()) !== 0) fail('a reload showed the token again');
  if ((await tokenCount()) !== afterMint) fail(`a reload issued a token: ${await tokenCount()}`);
  const check = await fetch(`${front}/api/changes?repo=${SLUG}`, {
    headers: { Authorization: `Bearer ${minted}` },
  });
  if (check.status !== 200) fail(`the minted token answered ${check.status}`);
  // Live tokens come first, newest first: the first revoke button is the one just minted.
  await submit('revoke', {}, page.locator('#access'));
  if (!(await tokenCount()).includes('revoked')) fail(`after revoking: ${await tokenCount()}`);
  const gone = await fetch(`${front}/api/changes?repo=${SLUG}`, {
    headers: { Authorization: `Bearer ${minted}` },
  });
  if (gone.status !== 401) fail(`the revoked token answered ${gone.status}`);

  step('activate a person');
  const newcomer = page.locator('#access tr', { hasText: `Newcomer ${SLUG.slice(4)}` });
  if (!(await newcomer.innerText()).includes('inactive')) fail(`newcomer: ${await newcomer.innerText()}`);
  await submit('activate', {}, newcomer);
  if (!(await page.locator('#access tr', { hasText: `Newcomer ${SLUG.slice(4)}` }).innerText()).includes('active')) {
    fail('the newcomer was not activated');
  }

  step('settings fits a phone');
  // Its repos, services, tokens, accounts and boxes all listed, on a 390 px wide screen: nothing
  // sticks out sideways.
  await page.setViewportSize({ width: 390, height: 844 });
  await page.goto(`${front}/settings`);
  const wide = await page.evaluate(() => ({
    width: document.documentElement.scrollWidth,
    widest: [...document.querySelectorAll('body *')]
      .filter((e) => e.getBoundingClientRect().right > 390.5)
      .map((e) => `${e.tagName.toLowerCase()}${e.id ? '#' + e.id : ''}${e.className ? '.' + e.className : ''}`)
      .slice(0, 3),
  }));
  if (wide.width > 390) fail(`settings is ${wide.width} px wide on a phone; sticking out: ${wide.widest.join(', ')}`);
  await page.setViewportSize({ width: 1400, height: 900 });

  step('a change, pushed and checked');
  mkdirSync(WORK, { recursive: true });
  must('git', ['clone', '-q', `${GIT_URL}/${SLUG}.git`, SLUG], WORK);
  const clone = join(WORK, SLUG);
  const base = must('git', ['rev-parse', 'HEAD'], clone);
  resp = await api('POST', '/api/deploys', { Repo: SLUG, Service: 'web-prod', SHA: base, SourceRef: 'v1' });
  if (resp.status !== 201) fail(`deploy v1: ${resp.status} ${resp.text}`);
  const wt = must(KELVANE, ['checkout'], clone);
  const changeID = wt.split('/').pop();
  writeFileSync(join(wt, 'Checkfile'), 'test: echo all good\n');
  must('git', ['add', 'Checkfile'], wt);
  must('git', ['commit', '-q', '-m', 'add the check'], wt);
  must('git', ['push', '-q'], wt);
  must(KELVANE, ['show', '--wait', '--timeout', '120s'], wt);

  step('home and the repo page');
  await page.goto(`${front}/`);
  const section = page.locator('#reporows .repo-sec', { hasText: SLUG });
  const openRow = section.locator('tr', { hasText: changeID });
  if (!(await openRow.innerText()).includes('add the check')) fail(`open change: ${await openRow.innerText()}`);
  const baseRow = section.locator('tr', { hasText: 'the first commit' });
  const pills = await baseRow.locator('.ref').allInnerTexts();
  if (pills.join(' ') !== 'main web-prod') fail(`refs on the first commit: ${pills}`);
  await section.locator('h2 a').click();
  await page.waitForURL(`${front}/repo/${SLUG}`);
  if (!(await text('main')).includes(changeID)) fail('the repo page lacks the change');
  if ((await page.locator('main h2').count()) !== 0) fail('the repo page names its repo again');

  step('the commit convention');
  await page.goto(`${front}/settings`);
  resp = await submit('save commit convention', { pattern: '(', conventions: '' });
  if (resp.status() !== 400 || !(await settingsError()).startsWith('that pattern is not a regexp: ')) {
    fail(`a bad pattern: ${resp.status()} ${await settingsError()}`);
  }
  await submit('save commit convention', { pattern: '^feat: ', conventions: 'start with feat: ' });
  if (!(await text('#policy')).includes('gated')) fail('the policy is not shown as gated');
  let merge = run(KELVANE, ['merge'], wt);
  if (merge.ok || !merge.out.includes('commit convention')) fail(`merge against the convention: ${merge.out}`);
  await submit('save commit convention', { pattern: '', conventions: 'start with feat: ' });
  if (!(await text('#policy h2')).includes('not gated')) fail('the policy is still gated');

  step('home follows the merge by itself');
  await page.goto(`${front}/`);
  merge = run(KELVANE, ['merge'], wt);
  if (!merge.ok) fail(`merge: ${merge.out}`);
  must('git', ['fetch', '-q', 'origin'], clone);
  const merged = must('git', ['rev-parse', 'origin/main'], clone);
  // The open change's row gives way to the squash commit's, which carries the base branch.
  const mergedRow = page.locator('#reporows .repo-sec', { hasText: SLUG })
    .locator('tr', { hasText: changeID }).filter({ has: page.locator('.ref-branch') });
  await mergedRow.waitFor({ timeout: 15000 });
  if ((await mergedRow.locator('td.row-id a').getAttribute('href')) !== `/change/${changeID}`) {
    fail('the merged change does not link to its page');
  }

  step('a deploy through the API');
  resp = await api('POST', '/api/deploys', { Repo: SLUG, Service: 'web-prod', SHA: merged, SourceRef: 'v2' });
  if (resp.status !== 201) fail(`deploy v2: ${resp.status} ${resp.text}`);
  const deployID = resp.json().ID;
  const topRow = mergedRow;
  await topRow.locator('.ref-deploy', { hasText: 'web-prod' }).waitFor({ timeout: 15000 });
  await topRow.locator('.ref-deploy').click();
  await page.waitForURL(`${front}/deploys/${deployID}`);
  const deployText = await text('main');
  if (!deployText.includes(changeID) || !deployText.includes('add the check')) {
    fail(`the deploy page lacks the change: ${deployText}`);
  }
  if (!deployText.includes('Checkfile')) fail('the deploy page lacks the diff');
  if (!deployText.includes('v2')) fail('the deploy page lacks the source');
  await page.goto(`${front}/deploys?repo=${SLUG}`);
  if (page.url() !== `${front}/repo/${SLUG}`) fail(`/deploys?repo= went to ${page.url()}`);
  const repoRow = page.locator('main tr', { hasText: changeID });
  if (!(await repoRow.innerText()).includes('web-prod')) fail(`repo page row: ${await repoRow.innerText()}`);

  if (SCREENSHOTS) {
    step('screenshots');
    mkdirSync(SCREENSHOTS, { recursive: true });
    const shots = { home: '/', repo: `/repo/${SLUG}`, deploy: `/deploys/${deployID}`, settings: '/settings' };
    for (const scheme of ['light', 'dark']) {
      await page.emulateMedia({ colorScheme: scheme });
      for (const [w, h, size] of [[390, 844, 'phone'], [1400, 900, 'wide']]) {
        await page.setViewportSize({ width: w, height: h });
        for (const [name, path] of Object.entries(shots)) {
          await page.goto(`${front}${path}`);
          await page.screenshot({ path: join(SCREENSHOTS, `${name}-${size}-${scheme}.png`), fullPage: size === 'wide' });
        }
      }
    }
    await page.emulateMedia({ colorScheme: 'light' });
    await page.setViewportSize({ width: 1400, height: 900 });
  }

  step('remove a repo through its form');
  await page.goto(`${front}/settings`);
  const removal = page.locator('#repos details', { hasText: 'remove a repo' });
  await removal.locator('summary').click();
  resp = await submit('remove repo', { slug: GONE, confirm: GONE.toUpperCase() }, removal);
  if (resp.status() !== 400 || (await settingsError()) !== `to remove ${GONE}, type its slug in the confirm box`) {
    fail(`a wrong confirm: ${resp.status()} ${await settingsError()}`);
  }
  const again = page.locator('#repos details', { hasText: 'remove a repo' });
  await again.locator('summary').click();
  await submit('remove repo', { slug: GONE, confirm: ` ${GONE} ` }, again);
  if (await settingsError()) fail(`removal refused: ${await settingsError()}`);
  if ((await page.locator('#repos tr', { hasText: GONE }).count()) !== 0) fail(`${GONE} is still listed`);
  await page.goto(`${front}/`);
  if ((await page.locator('#reporows .repo-sec', { hasText: GONE }).count()) !== 0) fail(`${GONE} is still on home`);
  resp = await page.goto(`${front}/repo/${GONE}`);
  if (resp.status() !== 404) fail(`the removed repo's page answered ${resp.status()}`);
  policy.check();
  console.log('ok');
} finally {
  await browser.close();
  framer.close();
  rmSync(profile, { recursive: true, force: true });
}
