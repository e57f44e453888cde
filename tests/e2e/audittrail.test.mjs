// The audit trail viewer in a real browser: an administrator picks a client and reads the backend's verdict on
// its chain; a client login has no such page.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { activePage, closeSession, launchBrowser, openPage, openSession, signInThroughPage } from './helpers.mjs';

let server, browser, page, problems;

before(async () => {
  ({ server, browser, page, problems } = await openSession({ logins: [['boss@firm.in', 'admin'], ['ann@example.in', 'client']] }));
});

after(() => closeSession({ server, browser }));

async function signIn(p, email) {
  await signInThroughPage(p, server.url, email);
}

describe('audit trail viewer', () => {
  test('an administrator chooses a client and sees its verdict and rows', async () => {
    await signIn(page, 'boss@firm.in');
    await page.click('#nav-audittrail');
    await page.waitForSelector('#at-client option:nth-child(2)', { state: 'attached' });
    assert.equal(await page.textContent('#at-page .page-title'), '🔒 Audit Trail');
    const options = await page.$$eval('#at-client option', (els) => els.map((e) => e.textContent));
    assert.deepEqual(options, ['Select a client…', 'ann@example.in']);
    assert.equal(await page.isDisabled('#at-refresh'), true);

    await page.selectOption('#at-client', { label: 'ann@example.in' });
    await page.waitForSelector('#at-rows-empty');
    assert.equal(await page.textContent('#at-verdict b'), 'No audit entries yet for this client.');
    assert.equal(
      await page.textContent('#at-verdict .at-verdict-text'),
      'The trail begins on the first posted, edited, or deleted entry.',
    );
    assert.equal(await page.textContent('#at-rows-empty'), 'No entries.');
    await page.click('#at-refresh');
    await page.waitForSelector('#at-rows-empty');
  });

  test('a client login has no audit trail page', async () => {
    const other = await launchBrowser();
    try {
      const { page: p } = await openPage(other.context);
      await signIn(p, 'ann@example.in');
      assert.equal(await activePage(p), 'clienthome');
      assert.equal(await p.isVisible('#nav-audittrail'), false);
    } finally {
      await other.close();
    }
  });

  test('no page errors or policy violations', () => {
    assert.deepEqual(problems, []);
  });
});
