// Shared set-up for the browser tests: the real server on a throw-away data folder and a headless
// Chromium with a fresh profile.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

export const REPO = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
export const ARTIFACTS = path.join(REPO, 'build', 'test-artifacts');

const CHROMIUM_ARGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

// Starts `$KOVIRA_BIN serve` on port 0 and resolves once it printed the address it listens on.
export async function startServer({ extraArgs = [] } = {}) {
  const bin = process.env.KOVIRA_BIN;
  if (!bin) throw new Error('KOVIRA_BIN must name the kovira binary');
  const dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'kovira-e2e-data-'));
  const proc = spawn(bin, ['serve', '--data', dataDir, '--port', '0', ...extraArgs], {
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let stderr = '';
  proc.stderr.on('data', (d) => {
    stderr += d;
  });
  const url = await new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error('server did not start in time:\n' + stderr)), 20000);
    proc.stdout.on('data', (d) => {
      out += d;
      const m = /KOVIRA listening on (http:\/\/\S+)/.exec(out);
      if (m) {
        clearTimeout(timer);
        resolve(m[1]);
      }
    });
    proc.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`server exited with ${code} before listening:\n${stderr}`));
    });
  });
  return {
    url,
    dataDir,
    stderr: () => stderr,
    async stop() {
      if (proc.exitCode === null && proc.signalCode === null) {
        const exited = new Promise((r) => proc.once('exit', r));
        proc.kill('SIGTERM');
        const timer = setTimeout(() => proc.kill('SIGKILL'), 5000);
        await exited;
        clearTimeout(timer);
      }
      fs.rmSync(dataDir, { recursive: true, force: true });
    },
  };
}

export async function launchBrowser() {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'kovira-e2e-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: CHROMIUM_ARGS,
    viewport: { width: 1366, height: 860 },
  });
  return {
    context,
    async close() {
      await context.close();
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}

// Opens a tab that records console errors, page errors and policy violations.
export async function openPage(context) {
  const page = await context.newPage();
  const problems = [];
  page.on('console', (msg) => {
    if (msg.type() === 'error') problems.push('console: ' + msg.text());
  });
  page.on('pageerror', (err) => problems.push('pageerror: ' + err.message));
  await page.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (e) => {
      console.error('CSP violation: ' + e.violatedDirective + ' ' + e.blockedURI);
    });
  });
  return { page, problems };
}

// Loads the platform and waits until the frame shows its home page.
export async function openPlatform(page, url) {
  const response = await page.goto(url + '/platform', { waitUntil: 'load' });
  await page.waitForSelector('#app.visible #main-content > .page.active');
  return response;
}

export async function activePage(page) {
  return page.evaluate(() => document.querySelector('#main-content > .page.active')?.id.replace(/^page-/, '') ?? null);
}

// Calls an export of one of the page's own modules inside the page.
export async function callModule(page, modulePath, fn, ...args) {
  return page.evaluate(
    async ([m, f, a]) => {
      const mod = await import(m);
      return mod[f](...a);
    },
    [modulePath, fn, args],
  );
}

export async function toastState(page) {
  return page.evaluate(() => {
    const t = document.getElementById('toast');
    return {
      text: t.textContent,
      shown: t.classList.contains('show'),
      type: t.dataset.type || '',
      background: getComputedStyle(t).backgroundColor,
    };
  });
}

// Adds a login to the server's own cloud database (`kovira user add`), the password on standard input.
export async function addLogin(dataDir, email, role, password) {
  const bin = process.env.KOVIRA_BIN;
  const proc = spawn(bin, ['user', 'add', '--db', 'sqlite:' + path.join(dataDir, 'cloud.db'), '--email', email, '--role', role], {
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  let err = '';
  proc.stderr.on('data', (d) => {
    err += d;
  });
  proc.stdin.end(password + '\n');
  const code = await new Promise((r) => proc.on('exit', r));
  if (code !== 0) throw new Error(`kovira user add failed (${code}): ${err}`);
}

// Opens the platform on the sign-in screen, signs in as the page's user would and waits for the first page.
export async function signInThroughPage(page, url, email, password = 'Secret123') {
  await page.goto(url + '/platform', { waitUntil: 'load' });
  await page.waitForSelector('#screen-signin.active #si-email');
  await page.fill('#si-email', email);
  await page.fill('#si-password', password);
  await page.press('#si-password', 'Enter');
  await page.waitForSelector('#app.visible #main-content > .page.active');
}

// A login in a browser of its own, as a different person at a different machine. The browser is added to
// `browsers` so that the caller closes it.
export async function signInInNewBrowser(url, email, browsers) {
  const browser = await launchBrowser();
  browsers.push(browser);
  const { page, problems } = await openPage(browser.context);
  await signInThroughPage(page, url, email);
  return { page, problems };
}

// The app's own question dialog: waits for it, answers it (OK, or Cancel), and resolves its text; with
// `typed`, that text goes into its field first.
export async function answerAsk(page, { accept = true, typed } = {}) {
  await page.waitForSelector('#kova-ask-modal #kova-ask-yes');
  const text = await page.textContent('#kova-ask-text');
  if (typed !== undefined) await page.fill('#kova-ask-input', typed);
  await page.click(accept ? '#kova-ask-yes' : '#kova-ask-no');
  await page.waitForSelector('#kova-ask-modal', { state: 'detached' });
  return text;
}

// The set-up most files share: the server with `logins` added (each [email, role], password "Secret123"),
// a browser and one tab that records problems; then `signIn` signs that email in through the page, or
// `platform` opens the platform with nobody signed in. Close it with closeSession.
export async function openSession({ logins = [], signIn, platform = false } = {}) {
  const server = await startServer();
  for (const [email, role] of logins) await addLogin(server.dataDir, email, role, 'Secret123');
  const browser = await launchBrowser();
  const { page, problems } = await openPage(browser.context);
  if (signIn) await signInThroughPage(page, server.url, signIn);
  else if (platform) await openPlatform(page, server.url);
  return { server, browser, page, problems };
}

export async function closeSession({ server, browser }) {
  await browser?.close();
  await server?.stop();
}

// Fails a test that left console errors or policy violations, except HTTP errors of the statuses it
// expected: a refusal answered with an HTTP error shows in Chromium's console as a failed resource.
export function unexpectedProblems(problems, allowedStatuses = []) {
  const unexpected = problems.filter((p) => {
    const m = /Failed to load resource: the server responded with a status of (\d+)/.exec(p);
    return !(m && allowedStatuses.includes(Number(m[1])));
  });
  problems.length = 0;
  return unexpected;
}

// The billing form's two lines with a discount, on an open billing form: 1,000 @ 18 % and 10 × 100 @ 5 %,
// 10 % off; waits for the grand total they give, ₹2,007.00.
export async function fillTwoLinesWithDiscount(page) {
  const row = (n) => `[data-invoice-rows] tr:nth-child(${n})`;
  await page.fill(`${row(1)} [name="hsn"]`, '8471');
  await page.fill(`${row(1)} [name="desc"]`, 'Laptop stand');
  await page.fill(`${row(1)} [name="rate"]`, '1000');
  await page.click('#bl-add-row');
  await page.fill(`${row(2)} [name="hsn"]`, '4820');
  await page.fill(`${row(2)} [name="desc"]`, 'Notebooks');
  await page.fill(`${row(2)} [name="qty"]`, '10');
  await page.fill(`${row(2)} [name="rate"]`, '100');
  await page.selectOption(`${row(2)} [name="gst"]`, '5');
  await page.fill('#inv-discount', '10');
  await page.selectOption('#inv-disctype', 'pct');
  await page.waitForFunction(() => document.querySelector('[data-total="grand"] td')?.textContent === '₹2,007.00');
}

// A one-line invoice as the billing form sends it: 1 × rate @ 18 %, the seller in state 33.
export function sampleInvoice({ invNo, invDate, buyerName, rate, buyerGstin = '33ABCDE1234F1Z5' }) {
  return {
    invNo,
    invDate,
    itemType: 'goods',
    sellerGstin: '33AABCP1234R1ZC',
    sellerName: 'Seller Co',
    buyerGstin,
    buyerName,
    rows: [{ desc: 'Widget', hsn: '8471', qty: '1', rate: String(rate), gst: '18' }],
  };
}

// Saves invoices through the page's own api module, one after the other; resolves whether each was saved.
export async function saveInvoices(page, list) {
  return page.evaluate(async (bodies) => {
    const { api } = await import('/platform/core/api.js');
    const out = [];
    for (const body of bodies) out.push((await api('inv', 'save', body)).saved);
    return out;
  }, list);
}
