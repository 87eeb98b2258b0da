// What the farmer's content security policy refuses on the pages a test visits: every page of
// a browser context is watched for the browser's refusals (its console messages, and the
// securitypolicyviolation events of every document and frame), and check() fails the test on
// any, naming the page and what was refused.
//   const policy = await watchPolicy(context);  ...  policy.check();
// policy.ignore(page) leaves out a page whose refusals are the point (one framing the farmer);
// policy.take() hands over (and forgets) the refusals a test caused on purpose.
export async function watchPolicy(context) {
  const refused = [];
  const ignored = new WeakSet();
  await context.exposeBinding('kelvanePolicyRefused', ({ page }, what) => {
    if (!ignored.has(page)) refused.push(`${page.url()}: ${what}`);
  });
  await context.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (e) => {
      const where = e.sourceFile ? ` at ${e.sourceFile}:${e.lineNumber}` : '';
      window.kelvanePolicyRefused(
        `${e.effectiveDirective} refused ${e.blockedURI || 'an inline item'}${where} (${e.documentURI})`);
    }, true);
  });
  const watch = (page) => {
    page.on('console', (msg) => {
      if (ignored.has(page)) return;
      if (/Content Security Policy|Refused to /i.test(msg.text())) {
        refused.push(`${page.url()}: console: ${msg.text()}`);
      }
    });
  };
  context.pages().forEach(watch);
  context.on('page', watch);
  return {
    ignore: (page) => ignored.add(page),
    // The refusals seen so far, which are forgotten.
    take: () => refused.splice(0),
    check: () => {
      if (refused.length) {
        throw new Error(`the content security policy refused:\n  ${refused.join('\n  ')}`);
      }
    },
  };
}
