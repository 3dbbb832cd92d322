// Submits per second from tarvingo-relay to the test SMSC, beside the same SMSC answering a plain client.
//
//   node bench/smpp-throughput.js build/tarvingo-relay [--messages 10000,100000] [--window 10]
//        [--intake-clients 100] [--intake-seconds 3] [--rows]
//
// The relay's figure runs from its first submit_sm to its last as the SMSC logs them, with every message
// already queued in the store, so it measures delivery alone. The floor is a client of the npm smpp
// package keeping WINDOW submits in flight on one transceiver link: what the SMSC itself can take. Each
// count runs quiet and then with one busy loop per core running through both the relay's run and the
// floor's. Intake: clients from many loopback addresses against a relay with delivery off, then the same
// against a relay delivering to the simulator.
// Not a test: it only prints figures. Loopback only; every child stops with it.
'use strict';

const { spawn, spawnSync } = require('child_process');
const fs = require('fs');
const net = require('net');
const os = require('os');
const path = require('path');
const smpp = require(path.join(__dirname, '../tests/smsc/node_modules/smpp'));

const { parseArgs } = require('util');
const { values: opt, positionals } = parseArgs({
    allowPositionals: true,
    options: {
        'messages': { type: 'string', default: '3000' }, // comma-separated: one run of each
        'window': { type: 'string', default: '10' },
        'intake-clients': { type: 'string', default: '100' }, // 0: no intake figure
        'intake-seconds': { type: 'string', default: '3' },
        'rows': { type: 'boolean', default: false }, // table rows for bench/results.md
    },
});
const relayBinary = positionals[0];
const windowSize = Number(opt.window);
if (!relayBinary) {
    process.stderr.write('usage: node bench/smpp-throughput.js RELAY [--messages N,...] [--window W] ' +
        '[--intake-clients C] [--intake-seconds S] [--rows]\n');
    process.exit(2);
}
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'smpp-throughput-'));
fs.writeFileSync(path.join(dir, 'password'), 'bench\n', { mode: 0o600 });
const children = [];
process.on('exit', () => {
    for (const child of children)
        child.kill(child.spawnfile === 'stress-ng' ? 'SIGTERM' : 'SIGKILL');
    fs.rmSync(dir, { recursive: true, force: true });
});

// One busy loop per core, the same through a relay run and its floor's: a machine whose every core is busy.
// stress-ng where it is installed (its workers stop with it on SIGTERM, and by themselves after an hour),
// else a node loop per core.
function busyLoops() {
    const cores = os.cpus().length;
    const stress = spawnSync('stress-ng', ['--version'], { stdio: 'ignore' }).status === 0;
    if (stress) {
        const child = spawn('stress-ng', ['--cpu', String(cores), '--timeout', '3600s', '--quiet'], { stdio: 'ignore' });
        children.push(child);
        return () => child.kill('SIGTERM');
    }
    const loops = Array.from({ length: cores }, () => {
        const child = spawn('node', ['-e', 'for (;;) {}'], { stdio: 'ignore' });
        children.push(child);
        return child;
    });
    return () => loops.forEach((child) => child.kill('SIGKILL'));
}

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

function rate(times, from, to) {
    const seconds = Number(times[to - 1] - times[from]) / 1e9;
    return (to - 1 - from) / seconds;
}

// The whole run's rate and its first and last tenth's, so a rate that falls off shows.
function rates(times, count) {
    const tenth = Math.floor(count / 10);
    return { all: rate(times, 0, count), first: rate(times, 0, tenth), last: rate(times, count - tenth, count) };
}

// Queues every message with the SMSC unreachable, so delivery starts from a full queue.
async function queueThroughRelay(store, messages) {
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

async function relayRun(messages) {
    const store = path.join(dir, `store-${runs++}.db`);
    await queueThroughRelay(store, messages);
    const smsc = await startSmsc();
    const { child } = await start(relayBinary,
        ['--port', '0', '--store', store, '--deliver', 'smpp', '--smsc', `127.0.0.1:${smsc.port}`, '--system-id',
            'bench', '--smsc-password-file', path.join(dir, 'password'), '--window', String(windowSize)],
        'stderr', /listening on/);
    await waitFor(() => smsc.times.length >= messages);
    await stopChild(child);
    await stopChild(smsc.child);
    return rates(smsc.times, messages);
}

async function stopChild(child) {
    if (child.exitCode !== null || child.signalCode !== null)
        return;
    const exited = new Promise((resolve) => child.on('exit', resolve));
    child.kill('SIGTERM');
    await exited;
}

let runs = 0;

async function floorRun(messages) {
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
    await stopChild(smsc.child);
    return rates(smsc.times, messages);
}

// Requests/s that `clients` connections from as many loopback addresses get for `seconds`, each sending its
// next request once the last is answered; and the submits/s the SMSC took meanwhile, with delivery on.
async function intakeRun(clients, seconds, deliver) {
    const store = path.join(dir, `store-${runs++}.db`);
    const args = ['--port', '0', '--store', store, '--limit', '1000000000'];
    let smsc = null;
    if (deliver) {
        smsc = await startSmsc();
        args.push('--deliver', 'smpp', '--smsc', `127.0.0.1:${smsc.port}`, '--system-id', 'bench',
            '--smsc-password-file', path.join(dir, 'password'), '--window', String(windowSize));
    }
    const { child, match } = await start(relayBinary, args, 'stderr', /listening on 127\.0\.0\.1:(\d+)/);
    const port = Number(match[1]);
    let replies = 0;
    let counting = false;
    const sockets = [];
    for (let i = 0; i < clients; i++) {
        const socket = net.connect({ port, host: '127.0.0.1', localAddress: `127.0.0.${1 + (i % 250)}` });
        let greeted = false;
        let sent = 0;
        socket.on('data', () => {
            if (greeted && counting)
                replies++;
            greeted = true;
            socket.write(`89161234567 in ${i} ${sent++} (My number 9001112233)`);
        });
        socket.on('error', () => {});
        sockets.push(socket);
    }
    await new Promise((resolve) => setTimeout(resolve, 500)); // every client connected and going
    const submitsBefore = smsc ? smsc.times.length : 0;
    counting = true;
    const begun = process.hrtime.bigint();
    await new Promise((resolve) => setTimeout(resolve, seconds * 1000));
    counting = false;
    const took = Number(process.hrtime.bigint() - begun) / 1e9;
    const submits = smsc ? smsc.times.length - submitsBefore : 0;
    sockets.forEach((socket) => socket.destroy());
    await stopChild(child);
    if (smsc)
        await stopChild(smsc.child);
    return { requests: replies / took, submits: submits / took };
}

const f = (n) => n.toFixed(0);
const tenths = (r) => `${f(r.all)} (first tenth ${f(r.first)}, last ${f(r.last)})`;
function report(line, row) {
    process.stdout.write((opt.rows ? row : line) + '\n');
}

(async () => {
    const busyCount = os.cpus().length;
    for (const messages of opt.messages.split(',').map(Number)) {
        for (const busy of [false, true]) {
            // Interleaved: the relay and its floor under the same load, one after the other.
            const stop = busy ? busyLoops() : () => {};
            const relay = await relayRun(messages);
            const floor = await floorRun(messages);
            stop();
            const load = busy ? `${busyCount} busy loops` : 'quiet';
            const ratio = (relay.all / floor.all).toFixed(2);
            report(`SMPP submits/s, window ${windowSize}, ${messages} messages, ${load}: relay ${tenths(relay)}, ` +
                    `plain client ${tenths(floor)}, ratio ${ratio}`,
                `| SMPP submits/s, window ${windowSize}, ${messages} messages, ${load} | ${f(relay.all)} | ` +
                    `${f(floor.all)} | ${ratio} | 0.9 | ${relay.all / floor.all >= 0.9 ? 'met' : 'not met'} | ` +
                    `floor: a plain client of the npm smpp package on the same simulator; first and last tenth: ` +
                    `relay ${f(relay.first)}, ${f(relay.last)}; client ${f(floor.first)}, ${f(floor.last)} |`);
        }
    }
    const clients = Number(opt['intake-clients']);
    if (clients > 0) {
        const seconds = Number(opt['intake-seconds']);
        const off = await intakeRun(clients, seconds, false);
        const on = await intakeRun(clients, seconds, true);
        const ratio = (on.requests / off.requests).toFixed(2);
        report(`Intake requests/s, ${clients} clients from ${Math.min(clients, 250)} addresses: delivery off ` +
                `${f(off.requests)}, delivering ${f(on.requests)} (submits/s meanwhile ${f(on.submits)}), ratio ${ratio}`,
            `| Intake requests/s while delivering, ${clients} clients from ${Math.min(clients, 250)} addresses | ` +
                `${f(on.requests)} | ${f(off.requests)} | ${ratio} | 0.7 | ${on.requests / off.requests >= 0.7 ? 'met' : 'not met'} | ` +
                `floor: the same intake with delivery off; submits/s meanwhile ${f(on.submits)} |`);
    }
    process.exit(0);
})().catch((e) => {
    process.stderr.write(`smpp-throughput: ${e.message}\n`);
    process.exit(1);
});
