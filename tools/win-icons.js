#!/usr/bin/env node
// Writes the Windows build's icons into src/window/win32/, after the SVG's
// PNGs or the faces change (the outputs are kept in git):
//   tarvingo.ico  the program icon: packaging/icons' 16, 32, 48 and 256 PNGs
//   smiling.ico, sad.ico  the status faces, 32x32 in 16 colours, drawn by
//                 the same rule as the Qt window's faces (src/window/qt/faces.cpp)
'use strict';
const fs = require('fs');
const path = require('path');

const root = path.join(__dirname, '..');
const out = path.join(root, 'src/window/win32');

function icoFile(entries) {
  // entries: [{ width, height, colours, bpp, data }]
  const header = Buffer.alloc(6 + 16 * entries.length);
  header.writeUInt16LE(0, 0);
  header.writeUInt16LE(1, 2);
  header.writeUInt16LE(entries.length, 4);
  let offset = header.length;
  entries.forEach((e, i) => {
    const at = 6 + 16 * i;
    header.writeUInt8(e.width >= 256 ? 0 : e.width, at);
    header.writeUInt8(e.height >= 256 ? 0 : e.height, at + 1);
    header.writeUInt8(e.colours, at + 2);
    header.writeUInt8(0, at + 3);
    header.writeUInt16LE(1, at + 4);
    header.writeUInt16LE(e.bpp, at + 6);
    header.writeUInt32LE(e.data.length, at + 8);
    header.writeUInt32LE(offset, at + 12);
    offset += e.data.length;
  });
  return Buffer.concat([header, ...entries.map((e) => e.data)]);
}

function programIcon() {
  const entries = [16, 32, 48, 256].map((size) => ({
    width: size, height: size, colours: 0, bpp: 32,
    data: fs.readFileSync(path.join(root, `packaging/icons/${size}x${size}.png`)),
  }));
  fs.writeFileSync(path.join(out, 'tarvingo.ico'), icoFile(entries));
}

const within = (dx, dy, r) => dx * dx + dy * dy <= r * r;
const CLEAR = 0, BLACK = 1, YELLOW = 2;

function facePixels(smiling) {
  const pixels = [];
  const cx = 15.5, cy = 15.5;
  for (let y = 0; y < 32; ++y) {
    for (let x = 0; x < 32; ++x) {
      let c = CLEAR;
      if (within(x - cx, y - cy, 13.6)) c = YELLOW;
      else if (within(x - cx, y - cy, 15.4)) c = BLACK;
      if (c === YELLOW) {
        const eye = within(x - 10.5, y - 11.0, 2.1) || within(x - 20.5, y - 11.0, 2.1);
        const my = smiling ? 14.0 : 29.0;
        const mouth = !within(x - cx, y - my, 7.0) && within(x - cx, y - my, 8.6) && (smiling ? y >= 18 : y <= 23);
        if (eye || mouth) c = BLACK;
      }
      pixels.push(c);
    }
  }
  return pixels;
}

function faceIcon(smiling) {
  const pixels = facePixels(smiling);
  const info = Buffer.alloc(40);
  info.writeUInt32LE(40, 0);
  info.writeInt32LE(32, 4);
  info.writeInt32LE(64, 8); // XOR and AND masks
  info.writeUInt16LE(1, 12);
  info.writeUInt16LE(4, 14);
  info.writeUInt32LE(0, 16);
  info.writeUInt32LE(32 * 16 + 32 * 4, 20);
  info.writeUInt32LE(16, 32);
  const palette = Buffer.alloc(16 * 4);
  palette.writeUInt32LE(0x000000, BLACK * 4); // BGRX
  palette.writeUInt32LE(0x00ffff, YELLOW * 4);
  const xor = Buffer.alloc(32 * 16);
  const and = Buffer.alloc(32 * 4);
  for (let row = 0; row < 32; ++row) {
    const y = 31 - row; // bottom-up
    for (let x = 0; x < 32; ++x) {
      const c = pixels[y * 32 + x];
      const nibble = c === CLEAR ? 0 : c;
      xor[row * 16 + (x >> 1)] |= x % 2 ? nibble : nibble << 4;
      if (c === CLEAR) and[row * 4 + (x >> 3)] |= 0x80 >> (x % 8);
    }
  }
  const data = Buffer.concat([info, palette, xor, and]);
  return icoFile([{ width: 32, height: 32, colours: 16, bpp: 4, data }]);
}

programIcon();
fs.writeFileSync(path.join(out, 'smiling.ico'), faceIcon(true));
fs.writeFileSync(path.join(out, 'sad.ico'), faceIcon(false));
