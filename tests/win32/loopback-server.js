#!/usr/bin/env node
// Runs a command beside a TCP server on the Linux side of loopback, for the
// Win32 socket's tests under Wine:
//   loopback-server.js COMMAND ARGS...
// The command finds the server's port in TARVINGO_TEST_PORT and a port where
// nothing listens in TARVINGO_REFUSED_PORT. Each connection first sends one
// line saying what the server does with it:
//   echo     writes back every byte that follows
//   twice    writes "12" and "11" in two writes
//   close    closes it at once, in order
//   order N SIZE  reads nothing for half a second, so the client's buffers
//            fill, then takes N chunks of SIZE bytes, chunk i all of the
//            letter 'a' + i % 26, and answers "ok" when they came whole and
//            in order ("bad" at the first byte out of place)
// The server ends with the command; its exit status is the command's.
'use strict';
const net = require('net');
const { spawn } = require('child_process');

function serve(socket) {
  let line = Buffer.alloc(0);
  let mode = null;
  socket.on('error', () => {});
  let expected = null;
  let at = 0;
  const check = (chunk) => {
    for (const byte of chunk) {
      const want = 97 + (Math.floor(at / expected.size) % 26);
      if (byte !== want || at >= expected.n * expected.size) {
        socket.end('bad');
        expected = null;
        return;
      }
      at += 1;
    }
    if (at === expected.n * expected.size) socket.write('ok');
  };
  socket.on('data', (chunk) => {
    if (mode && mode.startsWith('order')) {
      if (expected) check(chunk);
      return;
    }
    if (mode === 'echo') {
      socket.write(chunk);
      return;
    }
    line = Buffer.concat([line, chunk]);
    const nl = line.indexOf(10);
    if (nl < 0) return;
    mode = line.subarray(0, nl).toString('latin1');
    const rest = line.subarray(nl + 1);
    if (mode === 'echo') {
      if (rest.length) socket.write(rest);
    } else if (mode === 'twice') {
      socket.write('12');
      setImmediate(() => socket.write('11'));
    } else if (mode.startsWith('order ')) {
      const [, n, size] = mode.split(' ').map(Number);
      expected = { n, size };
      socket.pause();
      setTimeout(() => {
        if (rest.length) check(rest);
        socket.resume();
      }, 500);
    } else if (mode === 'close') {
      socket.end();
    } else {
      socket.destroy();
    }
  });
}

function freePort() {
  return new Promise((resolve) => {
    const probe = net.createServer();
    probe.listen(0, '127.0.0.1', () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

(async () => {
  const refused = await freePort();
  const server = net.createServer(serve);
  server.listen(0, '127.0.0.1', () => {
    const env = { ...process.env, TARVINGO_TEST_PORT: String(server.address().port),
      TARVINGO_REFUSED_PORT: String(refused) };
    const child = spawn(process.argv[2], process.argv.slice(3), { env, stdio: 'inherit' });
    child.on('exit', (code, signal) => {
      server.close();
      process.exit(code === null ? 128 + (signal === 'SIGKILL' ? 9 : 15) : code);
    });
  });
})();
