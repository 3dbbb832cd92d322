#!/usr/bin/env node
// tarvingo.exe under Wine on the run's Xvfb, driven as a person would: xdotool
// clicks and types; wincontrol.exe, in the same prefix, reads the controls and
// presses the message boxes; a fake relay on 127.0.0.1 records every byte.
//   tst_tarvingo_e2e.js WINE_RUN TARVINGO_EXE WINCONTROL_EXE WINE_STATE PORT
'use strict';
const assert = require('assert');
const fs = require('fs');
const net = require('net');
const os = require('os');
const path = require('path');
const { execFileSync, spawn } = require('child_process');

const [wineRun, program, wincontrol, wineState, portText] = process.argv.slice(2);
const port = Number(portText);
const display = fs.readFileSync(path.join(wineState, 'display'), 'utf8').trim();
const xenv = { ...process.env, DISPLAY: display };

const cp1251 = (s) => Buffer.from([...s].map((c) => {
  const u = c.codePointAt(0);
  if (u < 0x80) return u;
  if (u >= 0x410 && u <= 0x44f) return u - 0x410 + 0xc0;
  throw new Error(`no Windows-1251 byte for ${c} in this test`);
}));

// The fake relay: tells the limit on connect and after every request.
class Relay {
  constructor() { this.received = []; this.limit = 20; this.sockets = new Set(); }
  start() {
    this.server = net.createServer((s) => {
      this.sockets.add(s);
      s.on('close', () => this.sockets.delete(s));
      s.on('error', () => {});
      s.write(String(this.limit));
      s.on('data', (d) => { this.received.push(d); s.write(String(this.limit)); });
    });
    return new Promise((resolve, reject) => {
      this.server.once('error', reject);
      this.server.listen(port, '127.0.0.1', resolve);
    });
  }
  push(text) { for (const s of this.sockets) s.write(text); }
  stop() {
    for (const s of this.sockets) s.destroy();
    return new Promise((resolve) => this.server.close(resolve));
  }
  bytes() { return Buffer.concat(this.received); }
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function control(...args) {
  return execFileSync(wineRun, [wincontrol, ...args],
    { encoding: 'utf8', timeout: 30000, stdio: ['ignore', 'pipe', 'ignore'] }).trim();
}

function state() {
  try { return JSON.parse(control('state')); } catch { return null; }
}

async function waitFor(what, predicate, ms = 30000) {
  const until = Date.now() + ms;
  let last = null;
  for (;;) {
    last = state();
    if (last && predicate(last)) return last;
    if (Date.now() > until) {
      throw new Error(`timed out waiting for ${what}; last state: ${JSON.stringify(last)}`);
    }
    await sleep(300);
  }
}

const el = (s, name) => s.elements[name];

function xdo(...args) { execFileSync('xdotool', args, { env: xenv, timeout: 10000 }); }

async function click(name) {
  const s = await waitFor(`${name} on screen`, (st) => el(st, name) && el(st, name).visible);
  const [x, y, w, h] = el(s, name).rect;
  xdo('mousemove', '--sync', String(s.origin[0] + x + Math.min(w / 2, 20)), String(s.origin[1] + y + h / 2));
  xdo('click', '1');
}

// Types into a field and checks it arrived; the first key after a click can
// be lost while the window takes the focus, so a short field is retyped.
async function typeInto(name, text, expected) {
  for (let attempt = 0; attempt < 3; ++attempt) {
    await click(name);
    await sleep(300);
    const before = el(state(), name).text;
    xdo('type', '--delay', '60', text);
    try {
      return await waitFor(`${name} to show ${expected}`, (st) => el(st, name).text === expected, 5000);
    } catch (e) {
      const now = el(state(), name).text;
      if (attempt === 2) throw e;
      // Take back what arrived of this attempt and type again.
      const extra = Math.max(0, now.length - before.length);
      for (let i = 0; i < extra; ++i) xdo('key', 'BackSpace');
    }
  }
  return null;
}

async function pressBox(expectedText, { last = false } = {}) {
  const s = await waitFor(`the box "${expectedText}"`, (st) => st.boxes.length > 0);
  assert.strictEqual(s.boxes[0].text, expectedText);
  assert.strictEqual(s.boxes[0].title, 'tarvingo');
  control('press');
  if (!last) await waitFor('the box to close', (st) => st.boxes.length < s.boxes.length);
  return s.boxes[0];
}

async function main() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tarvingo-win-e2e-'));
  fs.writeFileSync(path.join(dir, 'nomer.txt'), Buffer.concat([cp1251('111\r\nПр\r\n')]));
  const relay = new Relay();
  await relay.start();

  const child = spawn(wineRun, [program], { cwd: dir, stdio: 'ignore' });
  let exited = null;
  const exitedPromise = new Promise((resolve) => child.on('exit', (code) => { exited = code; resolve(code); }));
  const cleanup = async () => {
    if (exited === null) child.kill('SIGKILL');
    await relay.stop().catch(() => {});
    fs.rmSync(dir, { recursive: true, force: true });
  };

  try {
    console.log('start-up: texts, the saved numbers, the limit');
    let s = await waitFor('the window', (st) => st.title === 'Tarvingov0.5');
    assert.deepStrictEqual(s.items, ['111', 'Пр']);
    assert.strictEqual(el(s, 'Edit1').enabled, false);
    assert.strictEqual(el(s, 'Memo1').text, '');
    assert.strictEqual(el(s, 'Label19').visible, false);
    assert.strictEqual(el(s, 'Image1').visible, false);
    s = await waitFor('Label8 "0" and the limit "20"', (st) => el(st, 'Label8').text === '0'
      && el(st, 'Label16').text === '20');
    assert.strictEqual(s.boxes.length, 0);
    s = await waitFor('the first tick: connected', (st) => el(st, 'Label19').text === 'Connected...', 15000);
    assert.strictEqual(el(s, 'Image1').visible, true);
    assert.strictEqual(el(s, 'Image2').visible, false);

    console.log('a send by the button, then by Enter, with their bytes');
    s = await typeInto('Edit2', '912345678', '912345678');
    s = await waitFor('"correct number"', (st) => el(st, 'Label9').text === 'correct number');
    await typeInto('Edit3', '9001234567', '9001234567');
    // Tab goes from Edit3 to "ОК" in the table's tab order; Enter presses it.
    xdo('key', 'Tab');
    xdo('key', 'Return');
    await waitFor('Edit1 enabled', (st) => el(st, 'Edit1').enabled);
    await typeInto('Edit1', 'Hi', 'Hi');
    await waitFor('Label8 "2"', (st) => el(st, 'Label8').text === '2');
    await click('Button1');
    s = await waitFor('the log line', (st) => el(st, 'Memo1').text.includes('has been sent successfully'));
    assert.strictEqual(el(s, 'Memo1').text, 'SMS to 89912345678 with text "Hi" has been sent successfully');
    assert.strictEqual(s.title, 'Hi');
    assert.strictEqual(el(s, 'Edit1').text, '');
    const buttonForm = cp1251('89912345678 Hi (Мой номер - 899001234567)');
    await waitFor('the request at the relay', () => relay.bytes().equals(buttonForm), 5000);

    relay.limit = 19;
    await typeInto('Edit1', 'Yo', 'Yo');
    xdo('key', 'Return');
    const enterForm = cp1251('89912345678 Yo (My number 9001234567)');
    await waitFor('the Enter form at the relay', () => relay.bytes().equals(Buffer.concat([buttonForm, enterForm])),
      10000);
    s = await waitFor('its log line and the new limit', (st) => el(st, 'Memo1').text.endsWith(
      'SMS to number 89912345678 with text "Yo" has been send succesfully') && el(st, 'Label16').text === '19');

    console.log('the limit refusal, by the button and by a key');
    relay.limit = 1;
    relay.push('1');
    await waitFor('the limit "1"', (st) => el(st, 'Label16').text === '1');
    await click('Button1');
    await pressBox('Limit messages ended , it is updated every hour');
    await click('Edit1');
    xdo('type', 'z');
    await pressBox('Limit messages ended , it is updated every hour.');
    const sentBefore = relay.bytes().length;
    relay.limit = 20;
    relay.push('20');
    await waitFor('the limit "20"', (st) => el(st, 'Label16').text === '20');
    assert.strictEqual(relay.bytes().length, sentBefore);

    console.log('the phone book: save a number, choose one, delete it');
    await click('Button2');
    s = await waitFor('the saved number', (st) => st.items.length === 3);
    assert.deepStrictEqual(s.items, ['111', 'Пр', '912345678']);
    const file = path.join(dir, 'nomer.txt');
    assert.ok(fs.readFileSync(file).equals(cp1251('111\r\nПр\r\n912345678\r\n')));
    const list = el(s, 'ListBox1').rect;
    xdo('mousemove', '--sync', String(s.origin[0] + list[0] + 20), String(s.origin[1] + list[1] + 2 + 13 + 6));
    xdo('click', '1');
    s = await waitFor('the chosen entry in Edit2', (st) => el(st, 'Edit2').text === 'Пр');
    assert.strictEqual(el(s, 'Label9').text, 'incorrect number');
    await click('Button3');
    s = await waitFor('the entry deleted', (st) => st.items.length === 2);
    assert.deepStrictEqual(s.items, ['111', '912345678']);
    assert.ok(fs.readFileSync(file).equals(cp1251('111\r\n912345678\r\n')));

    console.log('the relay killed: the error boxes, then connected again');
    await relay.stop();
    await waitFor('the first error box', (st) => st.boxes.length > 0, 20000);
    await relay.start();
    let seen = [];
    for (let i = 0; i < 20; ++i) {
      s = state();
      if (!s) { await sleep(300); continue; }
      if (s.boxes.length === 0) {
        if (seen.length >= 3) break;
        await sleep(300);
        continue;
      }
      seen.push(s.boxes[0]);
      control('press');
      await sleep(300);
    }
    assert.ok(seen[0].text.startsWith('Ошибка соединения.'), seen[0].text);
    assert.strictEqual(seen[1].text, 'Как только связь восстановится - сообщения об ошибке перестанут появляться!');
    assert.strictEqual(seen[2].text, 'Asynchronous socket error 10061.');
    assert.strictEqual(seen[2].icon, true);
    s = await waitFor('connected again', (st) => st.boxes.length === 0 && el(st, 'Label19').text === 'Connected...'
      && relay.sockets.size === 1, 20000);

    console.log('closing the window: the farewell box, then the end of the run');
    control('close');
    await pressBox('Возвращайтесь, мы вас очень ждём!', { last: true });
    const code = await Promise.race([exitedPromise, sleep(15000).then(() => 'still running')]);
    assert.strictEqual(code, 0);
    console.log('PASS');
  } finally {
    await cleanup();
  }
}

main().catch((e) => { console.error(e.stack || e); process.exit(1); });
