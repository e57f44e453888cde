// The books' server maintenance in a real browser, the backend in a process of its own: a deleted voucher
// restored from the Accounts page, and the unsaved-entries bar shown while the backend is down and gone
// after "Retry now" reaches it again.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { addLogin, callModule, launchBrowser, openPage, signInThroughPage, startServer } from './helpers.mjs';

let cloudDir;
let cloud;
let cloudPort = '0';
let server;
let browser;
let page;

async function startCloud() {
  cloud = spawn(process.env.KOVIRA_BIN, ['cloud', '--db', 'sqlite:' + path.join(cloudDir, 'cloud.db'), '--data', cloudDir,
    '--port', cloudPort], { stdio: ['ignore', 'pipe', 'pipe'] });
  const url = await new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error('the backend did not start')), 20000);
    cloud.stdout.on('data', (d) => {
      out += d;
      const m = /http:\/\/127\.0\.0\.1:(\d+)/.exec(out);
      if (m) {
        clearTimeout(timer);
        cloudPort = m[1];
        resolve(m[0]);
      }
    });
  });
  return url;
}

async function stopCloud() {
  if (cloud && cloud.exitCode === null && cloud.signalCode === null) {
    const exited = new Promise((r) => cloud.once('exit', r));
    cloud.kill('SIGKILL');
    await exited;
  }
}

const voucher = (ref, amount) => ({
  date: '2025-06-10', ref, narration: 'office rent ' + ref, source: 'manual',
  lines: [{ ledger: 'Rent', group: 'Indirect Expenses', dr: amount, cr: 0 },
    { ledger: 'Cash in Hand', group: 'Cash-in-Hand', dr: 0, cr: amount }],
});
const post = (ref, amount) => callModule(page, '/platform/core/api.js', 'api', 'acc', 'post', { entry: voucher(ref, amount) });

async function waitForToast(text) {
  try {
    await page.waitForFunction((t) => [...document.querySelectorAll('.toast')].some((e) => e.textContent.includes(t)), text, { timeout: 10000 });
  } catch (err) {
    const seen = await page.$$eval('.toast', (els) => els.map((e) => e.textContent));
    throw new Error('no toast "' + text + '"; seen: ' + JSON.stringify(seen));
  }
}

before(async () => {
  cloudDir = fs.mkdtempSync(path.join(os.tmpdir(), 'kovira-e2e-cloud-'));
  await addLogin(cloudDir, 'owner@acme.in', 'client', 'Secret123');
  const url = await startCloud();
  server = await startServer({ extraArgs: ['--cloud', url] });
  browser = await launchBrowser();
  ({ page } = await openPage(browser.context));
  await signInThroughPage(page, server.url, 'owner@acme.in');
});

after(async () => {
  await browser?.close();
  await server?.stop();
  await stopCloud();
  fs.rmSync(cloudDir, { recursive: true, force: true });
});

describe('books maintenance', () => {
  test('a deleted voucher is restored from the Accounts page', async () => {
    const { id } = await post('V-1', 1500);
    await post('V-2', 700);
    assert.equal(await callModule(page, '/platform/books/journal-tools.js', 'accDeleteFromServer', id), 1);
    await page.click('#nav-accounts');
    await page.click('#jt-toggle');
    await page.waitForSelector('#jt-deleted tbody tr');
    assert.equal(await page.$$eval('#jt-deleted tbody tr', (rows) => rows.length), 1);
    assert.match(await page.textContent('#jt-deleted tbody tr'), /V-1.*office rent V-1/);
    await page.click('#jt-deleted .jt-restore');
    await waitForToast('✅ Restored voucher V-1 from the audit trail');
    await page.click('#jt-source-check');
    await waitForToast('✅ Blob and server hold identical books (2 entries)');
  });

  test('the unsaved bar shows while the backend is down and clears on Retry now', async () => {
    await stopCloud();
    await post('V-3', 300);
    await page.reload({ waitUntil: 'load' });
    await page.waitForSelector('#app.visible #main-content > .page.active');
    await page.click('#nav-accounts');
    await page.waitForSelector('#kova-unsaved-bar');
    // The badge tells the same after the reload: one change waits, the server out of reach.
    await page.waitForFunction(() => document.getElementById('kova-sync-badge')?.textContent === 'P1 sync offline (1)');
    const text = await page.textContent('#kova-unsaved-bar');
    assert.match(text, /^⚠️ 1 entry is NOT saved to the server\. They appear in your day book/);
    assert.match(text, /V-3 · 2025-06-10 · office rent V-3/);
    assert.equal(await page.$$eval('#kova-unsaved-bar button', (b) => b.map((x) => x.textContent)).then((x) => x.join()), 'Retry now');

    await startCloud();
    await page.click('#kova-unsaved-retry');
    await waitForToast('✅ All 1 entries are now saved to the server.');
    await page.waitForSelector('#kova-unsaved-bar', { state: 'detached' });
  });
});
