// Submits per second from tarvingo-relay to the test SMSC, beside the same SMSC answering a plain client.
//
//   node bench/smpp-throughput.js build/tarvingo-relay [--messages 10000,100000] [--window 10]
//        [--intake-clients 100] [--intake-seconds 5] [--intake-rounds 3] [--intake-warmup 1] [--rows]
//
// The relay's figure runs from its first submit_sm to its last as the SMSC logs them, with every message
// already queued in the store, so it measures delivery alone. The floor is a client of the npm smpp
// package keeping WINDOW submits in flight on one transceiver link: what the SMSC itself can take. Each
// count runs quiet and then with one busy loop per core running through both the relay's run and the
// floor's. Intake: clients from many loopback addresses against a relay with delivery off and against one
// delivering to the simulator, in interleaved rounds once the busy loops have ended; beside it what the
// simulator takes alone from the plain client, for whether delivery keeps pace meanwhile.
// --messages 0 leaves the submit rows out.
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
        'messages': { type: 'string', default: '3000' }, // comma-separated: one run of each; 0 for none
        'window': { type: 'string', default: '10' },
        'intake-clients': { type: 'string', default: '100' }, // 0: no intake figure
        'intake-seconds': { type: 'string', default: '5' },
        'intake-rounds': { type: 'string', default: '3' }, // each with delivery off and on, in turn
        'intake-warmup': { type: 'string', default: '1' }, // seconds before counting, in every run
        'rows': { type: 'boolean', default: false }, // table rows for bench/results.md
    },
});
const relayBinary = positionals[0];
const windowSize = Number(opt.window);
if (!relayBinary) {
    process.stderr.write('usage: node bench/smpp-throughput.js RELAY [--messages N,...] [--window W] ' +
        '[--intake-clients C] [--intake-seconds S] [--intake-rounds R] [--intake-warmup W] [--rows]\n');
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
// else a node loop per core. The stop resolves once every loop has ended, so the next row starts on a
// machine they no longer load.
function busyLoops() {
    const cores = os.cpus().length;
    const stress = spawnSync('stress-ng', ['--version'], { stdio: 'ignore' }).status === 0;
    const ended = (child) => new Promise((resolve) => {
        if (child.exitCode !== null || child.signalCode !== null)
            resolve();
        else
            child.on('exit', resolve);
    });
    if (stress) {
        const child = spawn('stress-ng', ['--cpu', String(cores), '--timeout', '3600s', '--quiet'], { stdio: 'ignore' });
        children.push(child);
        return () => {
            child.kill('SIGTERM');
            return ended(child);
        };
    }
    const loops = Array.from({ length: cores }, () => {
        const child = spawn('node', ['-e', 'for (;;) {}'], { stdio: 'ignore' });
        children.push(child);
        return child;
    });
    return () => Promise.all(loops.map((child) => {
        child.kill('SIGKILL');
        return ended(child);
    }));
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
// Counting starts `warmup` seconds after every client has its greeting, the same with delivery on or off.
async function intakeRun(clients, seconds, warmup, deliver) {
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
    let greetings = 0;
    let counting = false;
    const sockets = [];
    for (let i = 0; i < clients; i++) {
        const socket = net.connect({ port, host: '127.0.0.1', localAddress: `127.0.0.${1 + (i % 250)}` });
        let greeted = false;
        let sent = 0;
        socket.on('data', () => {
            if (greeted && counting)
                replies++;
            if (!greeted)
                greetings++;
            greeted = true;
            socket.write(`89161234567 in ${i} ${sent++} (My number 9001112233)`);
        });
        socket.on('error', () => {});
        sockets.push(socket);
    }
    await waitFor(() => greetings === clients);
    await new Promise((resolve) => setTimeout(resolve, warmup * 1000));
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

// The share of the machine's CPU time that went to work over the next `ms` milliseconds, from /proc/stat.
async function busyShare(ms) {
    const read = () => {
        const fields = fs.readFileSync('/proc/stat', 'utf8').split('\n')[0].trim().split(/\s+/).slice(1).map(Number);
        const idle = fields[3] + (fields[4] || 0);
        return { idle, all: fields.reduce((a, b) => a + b, 0) };
    };
    const before = read();
    await new Promise((resolve) => setTimeout(resolve, ms));
    const after = read();
    return 1 - (after.idle - before.idle) / Math.max(1, after.all - before.all);
}

const median = (values) => {
    const sorted = [...values].sort((a, b) => a - b);
    const middle = Math.floor(sorted.length / 2);
    return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
};

const f = (n) => n.toFixed(0);
const tenths = (r) => `${f(r.all)} (first tenth ${f(r.first)}, last ${f(r.last)})`;
function report(line, row) {
    process.stdout.write((opt.rows ? row : line) + '\n');
}

(async () => {
    const busyCount = os.cpus().length;
    for (const messages of opt.messages.split(',').map(Number).filter((n) => n > 0)) {
        for (const busy of [false, true]) {
            // Interleaved: the relay and its floor under the same load, one after the other.
            const stop = busy ? busyLoops() : async () => {};
            const relay = await relayRun(messages);
            const floor = await floorRun(messages);
            await stop();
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
        const warmup = Number(opt['intake-warmup']);
        const rounds = Math.max(1, Number(opt['intake-rounds']));
        // Whatever ran before has ended (the busy loops are awaited); what the machine does besides shows here.
        const loadAtStart = fs.readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');
        const busyAtStart = await busyShare(1000);
        const off = [];
        const on = [];
        const alone = [];
        for (let round = 0; round < rounds; round++) {
            // Which goes first alternates, so neither always runs on the machine the other just left.
            for (const deliver of round % 2 ? [true, false] : [false, true])
                (deliver ? on : off).push(await intakeRun(clients, seconds, warmup, deliver));
            alone.push((await floorRun(10000)).all);
        }
        const offRate = median(off.map((r) => r.requests));
        const onRate = median(on.map((r) => r.requests));
        const submits = median(on.map((r) => r.submits));
        const aloneRate = median(alone);
        const ratio = (onRate / offRate).toFixed(2);
        const addresses = Math.min(clients, 250);
        const list = (runs) => runs.map((r) => f(r.requests)).join(' ');
        const how = `median of ${rounds} rounds, each a run with delivery off and one delivering (which goes first ` +
            `alternating), ${warmup} s of warm-up and ${seconds} s counted, each on a fresh store; ` +
            `at start load average ${loadAtStart}, CPU ${(busyAtStart * 100).toFixed(0)} % busy`;
        const pace = `submits/s meanwhile ${f(submits)} (rounds ${on.map((r) => f(r.submits)).join(' ')}) against ` +
            `${f(aloneRate)} the simulator takes alone from a plain client, ratio ${(submits / aloneRate).toFixed(2)}`;
        report(`Intake requests/s, ${clients} clients from ${addresses} addresses: delivery off ${f(offRate)} ` +
                `(${list(off)}), delivering ${f(onRate)} (${list(on)}), ratio ${ratio}; ${pace}; ${how}`,
            `| Intake requests/s while delivering, ${clients} clients from ${addresses} addresses | ` +
                `${f(onRate)} | ${f(offRate)} | ${ratio} | 0.7 | ${onRate / offRate >= 0.7 ? 'met' : 'not met'} | ` +
                `floor: the same intake with delivery off; relay ${list(on)}, floor ${list(off)}; ${pace}; ${how} |`);
    }
    process.exit(0);
})().catch((e) => {
    process.stderr.write(`smpp-throughput: ${e.message}\n`);
    process.exit(1);
});
