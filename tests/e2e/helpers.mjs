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
