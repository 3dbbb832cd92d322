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
// The server ends with the command; its exit status is the command's.
'use strict';
const net = require('net');
const { spawn } = require('child_process');

function serve(socket) {
  let line = Buffer.alloc(0);
  let mode = null;
  socket.on('error', () => {});
  socket.on('data', (chunk) => {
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
