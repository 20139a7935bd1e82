// Who is here and what they said: avatars that tell people apart, and a chat
// badge that counts what has not been read yet.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { panelContent, startDaemon, launchBrowser, openCanvas, until } from './lib/env.mjs';
import { TestSource } from './lib/source.mjs';

let daemon, browser, a, b, c, src;
before(async () => {
  daemon = await startDaemon();
  browser = await launchBrowser();
  a = await openCanvas(browser, daemon.base);
  b = await openCanvas(browser, daemon.base);
  c = await openCanvas(browser, daemon.base);
});
after(async () => {
  await src?.close();
  await browser?.close();
  await daemon?.stop();
});

const avatars = (page) => page.locator('.kv-avatar').evaluateAll((els) => els.map((e) => ({
  text: e.textContent, title: e.getAttribute('title'), bg: getComputedStyle(e).backgroundColor, ink: getComputedStyle(e).color,
})));
const myColour = (page) => page.locator('.kv-me .kv-dot').evaluate((e) => getComputedStyle(e).backgroundColor);
const myName = (page) => page.locator('.kv-me').innerText();

test('default names give each person an avatar of their own, in their colour, named on hover', async () => {
  await until(async () => (await avatars(a.page)).length === 3, 'three people in page A');
  const seen = await avatars(a.page);
  // Different people, different texts: the number of each default name.
  assert.equal(new Set(seen.map((x) => x.text)).size, 3, JSON.stringify(seen));
  for (const p of [a, b, c]) {
    const name = await myName(p.page);
    assert.match(name, /^viewer\d+$/);
    const mine = seen.find((x) => x.title.startsWith(name));
    assert.ok(mine, `an avatar titled ${name}`);
    assert.equal(mine.text, name.replace('viewer', ''));
    assert.equal(mine.bg, await myColour(p.page));
    assert.notEqual(mine.ink, mine.bg);
  }
  assert.ok(seen.find((x) => x.title.endsWith('— you')).title.startsWith(await myName(a.page)));

  // Other names give their initials.
  for (const [typed, initials] of [['Ada Lovelace', 'AL'], ['grace', 'G'], ['Room 7', 'R7']]) {
    await c.page.click('.kv-me');
    await c.page.locator('.kv-name-input').fill(typed);
    await c.page.keyboard.press('Enter');
    await until(async () => (await avatars(a.page)).some((x) => x.title === typed && x.text === initials), `${typed} shown as ${initials}`);
  }
});

test('the chat badge counts unread messages only', async () => {
  const badge = a.page.getByTestId('chat-badge');
  const say = async (text) => {
    await b.page.getByLabel('Message').fill(text);
    await b.page.keyboard.press('Enter');
    await b.page.locator('.kv-chat-line', { hasText: text }).waitFor();
  };
  await b.page.click('button[data-open="chat"]');
  for (const t of ['one', 'two', 'three']) await say(t);
  await until(async () => (await badge.count()) && (await badge.innerText()) === '3', 'a badge of 3 in page A');
  // The sender has read its own messages.
  assert.equal(await b.page.getByTestId('chat-badge').count(), 0);

  // Opening the chat reads them; what arrives while it is open is read too.
  await a.page.click('button[data-open="chat"]');
  await until(async () => (await badge.count()) === 0, 'no badge once the chat is open');
  await say('four');
  await a.page.locator('.kv-chat-line', { hasText: 'four' }).waitFor();
  assert.equal(await badge.count(), 0);

  // Closed again, only the new ones count, also after a reload brings the history back.
  await a.page.click('button[data-open="chat"]');
  await say('five');
  await say('six');
  await until(async () => (await badge.count()) && (await badge.innerText()) === '2', 'a badge of 2 in page A');
  await a.page.reload();
  await a.page.waitForSelector('.kv-conn[data-conn="open"]', { timeout: 15000 });
  await until(async () => (await badge.count()) && (await badge.innerText()) === '2', 'still 2 after a reload');
  // A newcomer has read nothing yet: the whole history is unread.
  const d = await openCanvas(browser, daemon.base);
  const fresh = d.page.getByTestId('chat-badge');
  await until(async () => (await fresh.count()) && (await fresh.innerText()) === '6', 'a newcomer\'s badge of 6');
  await d.context.close();
});

test('what one writes in a chat panel on the canvas is not unread for oneself', async () => {
  const templates = (await (await fetch(daemon.base + '/__templates__')).json()).templates;
  src = new TestSource(daemon.base, { label: 'room' });
  await src.open();
  src.register('room', templates.chat, { x: 100, y: 150 });
  const count = async (p) => {
    const el = p.page.getByTestId('chat-badge');
    return (await el.count()) ? Number(await el.innerText()) : 0;
  };
  // Page A has read everything; page C has read nothing.
  await a.page.click('button[data-open="chat"]');
  await until(async () => (await count(a)) === 0, 'page A read up');
  await a.page.click('button[data-open="chat"]');
  const before = await count(c);
  const room = panelContent(a.page, 'room');
  await room.locator('input').fill('from the panel');
  await room.locator('input').press('Enter');
  await until(async () => (await count(c)) === before + 1, 'page C counting the new message');
  await room.locator('.kv-chat-msg', { hasText: 'from the panel' }).waitFor();
  assert.equal(await count(a), 0);
});
