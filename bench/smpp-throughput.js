// Submits per second from tarvingo-relay to the test SMSC, beside the same SMSC answering a plain client.
//
//   node bench/smpp-throughput.js build/tarvingo-relay [MESSAGES=3000] [WINDOW=10]
//
// The relay's figure runs from its first submit_sm to its last as the SMSC logs them, with every message
// already queued in the store, so it measures delivery alone. The floor is a client of the npm smpp
// package keeping WINDOW submits in flight on one transceiver link: what the SMSC itself can take.
// Not a test: it only prints figures. Loopback only; every child stops with it.
'use strict';

const { spawn } = require('child_process');
const fs = require('fs');
const net = require('net');
const os = require('os');
const path = require('path');
const smpp = require(path.join(__dirname, '../tests/smsc/node_modules/smpp'));

const relayBinary = process.argv[2];
const messages = Number(process.argv[3] || 3000);
const windowSize = Number(process.argv[4] || 10);
if (!relayBinary) {
    process.stderr.write('usage: node bench/smpp-throughput.js RELAY [MESSAGES] [WINDOW]\n');
    process.exit(2);
}
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'smpp-throughput-'));
fs.writeFileSync(path.join(dir, 'password'), 'bench\n', { mode: 0o600 });
const children = [];
process.on('exit', () => {
    for (const child of children)
        child.kill('SIGKILL');
    fs.rmSync(dir, { recursive: true, force: true });
});

// Starts a child and resolves with the first match of `pattern` in the given stream.
function start(command, args, stream, pattern) {
    const child = spawn(command, args, { stdio: ['pipe', 'pipe', 'pipe'] });
    children.push(child);
    return new Promise((resolve, reject) => {
        let text = '';
        child[stream].on('data', (chunk) => {
            text += chunk;
            const match = text.match(pattern);
            if (match) {
                child[stream].removeAllListeners('data');
                resolve({ child, match });
            }
        });
        child.on('exit', (code) => reject(new Error(`${command} exited with ${code}: ${text}`)));
    });
}

async function startSmsc() {
    const { child, match } = await start('node',
        [path.join(__dirname, '../tests/smsc/smsc.js'), '--port', '0', '--password-file', path.join(dir, 'password'),
            '--system-id', 'bench', '--receipt-stat', 'ENROUTE', '--max-run-s', '600'],
        'stdout', /listening 127\.0\.0\.1:(\d+)\n/);
    // Times of the submits the SMSC took, as it logs them.
    const times = [];
    let buffer = '';
    child.stdout.on('data', (chunk) => {
        buffer += chunk;
        let newline;
        while ((newline = buffer.indexOf('\n')) >= 0) {
            const line = buffer.slice(0, newline);
            buffer = buffer.slice(newline + 1);
            if (line.includes('"event":"submit_sm"'))
                times.push(process.hrtime.bigint());
        }
    });
    return { child, port: Number(match[1]), times };
}

function waitFor(condition) {
    return new Promise((resolve) => {
        const check = () => (condition() ? resolve() : setTimeout(check, 5));
        check();
    });
}

function rate(times, count) {
    const seconds = Number(times[count - 1] - times[0]) / 1e9;
    return (count - 1) / seconds;
}

// Queues every message with the SMSC unreachable, so delivery starts from a full queue.
async function queueThroughRelay(store) {
    const { child, match } = await start(relayBinary,
        ['--port', '0', '--store', store, '--limit', String(messages + 1), '--deliver', 'smpp', '--smsc',
            '127.0.0.1:1', '--system-id', 'bench', '--smsc-password-file', path.join(dir, 'password'),
            '--smsc-backoff', '60'],
        'stderr', /listening on 127\.0\.0\.1:(\d+)/);
    const socket = net.connect(Number(match[1]), '127.0.0.1');
    let replies = 0;
    let sent = 0;
    const send = () => socket.write(`89161234567 bench ${sent++} (My number 9001112233)`);
    await new Promise((resolve) => {
        socket.on('data', () => {
            if (replies++ === messages) {
                resolve();
                return;
            }
            send();
        });
    });
    socket.destroy();
    child.kill('SIGTERM');
    await new Promise((resolve) => child.on('exit', resolve));
}

async function relayRun() {
    const store = path.join(dir, 'store.db');
    await queueThroughRelay(store);
    const smsc = await startSmsc();
    await start(relayBinary,
        ['--port', '0', '--store', store, '--deliver', 'smpp', '--smsc', `127.0.0.1:${smsc.port}`, '--system-id',
            'bench', '--smsc-password-file', path.join(dir, 'password'), '--window', String(windowSize)],
        'stderr', /listening on/);
    await waitFor(() => smsc.times.length >= messages);
    return rate(smsc.times, messages);
}

async function floorRun() {
    const smsc = await startSmsc();
    const session = smpp.connect({ url: `smpp://127.0.0.1:${smsc.port}` });
    await new Promise((resolve) => session.bind_transceiver({ system_id: 'bench', password: 'bench' }, resolve));
    let sent = 0;
    const submit = () => {
        if (sent >= messages)
            return;
        sent++;
        session.submit_sm({ destination_addr: '79161234567', short_message: `bench ${sent} (My number 9001112233)`,
            registered_delivery: 1 }, submit);
    };
    for (let i = 0; i < windowSize; i++)
        submit();
    await waitFor(() => smsc.times.length >= messages);
    session.close();
    return rate(smsc.times, messages);
}

(async () => {
    const relay = await relayRun();
    const floor = await floorRun();
    process.stdout.write(`SMPP submits/s, window ${windowSize}, ${messages} messages: relay ${relay.toFixed(0)}, ` +
        `plain client ${floor.toFixed(0)}, ratio ${(relay / floor).toFixed(2)}\n`);
    process.exit(0);
})().catch((e) => {
    process.stderr.write(`smpp-throughput: ${e.message}\n`);
    process.exit(1);
});
