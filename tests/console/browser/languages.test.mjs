// The console page in every display language, in headless Chromium: the
// language menu switches the texts, and a right-to-left language turns the
// whole page around.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { openConsole, snap, useBrowser } from './console_helpers.mjs';

useBrowser();

// Chooses `name` from the language menu and waits until the menu's own
// title has been re-read in the new language.
async function chooseLanguage(page, name) {
  const before = await page.textContent('#language-button');
  await page.click('#language-button');
  await page.click(`#language-menu li:text-is("${name}")`);
  for (let tries = 0; tries < 100; ++tries) {
    if ((await page.textContent('#language-button')) !== before) return;
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  assert.fail(`the page still shows "${before}" after choosing ${name}`);
}

const pageTexts = (page) => page.evaluate(() => ({
  dir: document.documentElement.dir,
  lang: document.documentElement.lang,
  button: document.getElementById('language-button').textContent,
  start: document.getElementById('start').textContent,
  runMode: document.querySelector('label[for=run-mode]').textContent,
  status: document.getElementById('status').textContent,
  panelLabel: document.querySelector('#status-panel .label').textContent,
  panelWindow: document.querySelector('#status-panel .source').textContent,
}));

// The panel's reason for showing no figures comes from the server in the
// chosen language; a sample taken before the switch may still be on screen.
const panelProblemOtherThan = (page, english) => page.waitForFunction(
  (before) => { const text = document.getElementById('panel-problem').textContent; return text && text !== before; },
  english, { timeout: 5000 });

const box = (page, selector) => page.locator(selector).boundingBox();

test('Hebrew turns the page right to left; German turns it back', async (t) => {
  const { page, dir } = await openConsole(t);
  const english = await pageTexts(page);
  assert.equal(english.dir, 'ltr');
  assert.equal(english.lang, 'en');

  await chooseLanguage(page, 'Hebrew');
  const hebrew = await pageTexts(page);
  assert.equal(hebrew.dir, 'rtl');
  assert.equal(hebrew.lang, 'he');
  assert.equal(hebrew.button, 'שפת תצוגה');
  assert.equal(hebrew.start, 'הפעלת השירות');
  assert.equal(hebrew.runMode, 'מצב הפעלה');
  assert.match(hebrew.status, /^מצב נוכחי/);
  assert.equal(hebrew.panelLabel, 'חיבורים');
  assert.match(hebrew.panelWindow, /^15 הדקות האחרונות, מתוך שירות הרקע$/);
  await page.locator('#panel-problem', { hasText: 'אין נתונים' }).waitFor({ timeout: 5000 });
  assert.equal(JSON.parse(fs.readFileSync(path.join(dir, 'user.json'), 'utf8')).Lang, 6);
  // Right to left: the title starts at the right and the language button
  // sits at the left; a label stands right of its field.
  const window = await box(page, '#main-dialog');
  const title = await box(page, '#title');
  const language = await box(page, '#language-button');
  assert.ok(title.x + title.width > window.x + window.width - 40, 'the title starts at the right edge');
  assert.ok(language.x < window.x + window.width / 2, 'the language button is on the left');
  const label = await box(page, 'label[for=run-mode]');
  const select = await box(page, '#run-mode');
  assert.ok(label.x > select.x, 'the label is right of its field');
  // The open menu stays inside the window instead of running off its left edge.
  await page.click('#language-button');
  const menu = await box(page, '#language-menu');
  assert.ok(menu.x >= window.x - 1 && menu.x + menu.width <= window.x + window.width + 1, 'the menu stays inside');
  await snap(page, 'main-dialog-hebrew');
  await page.click('#language-button');

  // A dialog turns around too: labels right of their fields, the table's
  // first column at the right.
  await page.click('#login-settings');
  await page.locator('#dlg-login').waitFor();
  assert.equal(await page.textContent('label[for=login-pwd]'), 'סיסמת מנהל');
  const pwdLabel = await box(page, 'label[for=login-pwd]');
  const pwd = await box(page, '#login-pwd');
  assert.ok(pwdLabel.x > pwd.x, 'the password label is right of its field');
  const headers = page.locator('#dlg-login th');
  const first = await headers.nth(0).boundingBox();
  const second = await headers.nth(1).boundingBox();
  assert.ok(first.x > second.x, 'the first column is at the right');
  await snap(page, 'login-settings-hebrew');
  await page.click('#login-cancel');
  await page.locator('#dlg-login').waitFor({ state: 'hidden' });

  // The choice is kept: a reload reads Hebrew again.
  await page.reload();
  await page.locator('#status').filter({ hasText: /\S/ }).waitFor();
  assert.equal((await pageTexts(page)).dir, 'rtl');

  await chooseLanguage(page, 'German');
  const german = await pageTexts(page);
  assert.equal(german.dir, 'ltr');
  assert.equal(german.lang, 'de');
  assert.equal(german.start, 'Dienst starten');
  assert.equal(german.button, 'Anzeigesprache');
  const labelLtr = await box(page, 'label[for=run-mode]');
  const selectLtr = await box(page, '#run-mode');
  assert.ok(labelLtr.x < selectLtr.x, 'the label is left of its field again');
});

test('every language of the menu shows texts of its own', async (t) => {
  const { page } = await openConsole(t);
  await page.click('#language-button');
  const names = (await page.locator('#language-menu li:not(.separator)').allTextContents()).slice(1);
  await page.click('#language-button');
  assert.equal(names.length, 23);
  for (const misspelt of ['Spaish', 'Chech', 'Turkic', 'Slovenia']) assert.ok(!names.includes(misspelt), misspelt);
  for (const spelt of ['Spanish', 'Czech', 'Turkish', 'Slovenian']) assert.ok(names.includes(spelt), spelt);

  await page.locator('#panel-problem', { hasText: 'No figures' }).waitFor({ timeout: 5000 });
  const english = await pageTexts(page);
  const englishProblem = await page.textContent('#panel-problem');
  const seen = new Map();
  for (const name of names.filter((n) => n !== 'English')) {
    await chooseLanguage(page, name);
    const shown = await pageTexts(page);
    assert.notEqual(shown.start, english.start, `${name} shows the English start button`);
    assert.notEqual(shown.button, english.button, `${name} shows the English menu title`);
    assert.notEqual(shown.panelLabel, english.panelLabel, `${name} shows the English status panel`);
    assert.notEqual(shown.panelWindow, english.panelWindow, `${name} shows the English source line`);
    await panelProblemOtherThan(page, englishProblem);
    assert.equal(shown.dir, name === 'Hebrew' ? 'rtl' : 'ltr', name);
    assert.ok(!seen.has(shown.start + shown.button), `${name} shows the texts of ${seen.get(shown.start + shown.button)}`);
    seen.set(shown.start + shown.button, name);
  }
  assert.equal(seen.size, 22);
});
