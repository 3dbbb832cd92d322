// A hostile SMSC on Node's plain sockets: it binds anyone, then misbehaves in the way --mode names.
//
//   node hostile.js --mode never-read|deliver-flood|break-after-bind [--port 0] [--max-run-s 120]
//
//   never-read        answers the bind, then reads nothing more and sends enquire_link after enquire_link
//   deliver-flood     answers the bind and every submit_sm, and sends deliver_sm as fast as the relay takes
//                     them: receipts for message ids nobody sent, alternating with messages that are no receipt
//   break-after-bind  answers the bind and closes the link at once
//
// Stdout: first "listening 127.0.0.1:PORT", then one JSON object a line per event (bind, submit_sm,
// flood, close), so a test reads what happened. It stops by itself after --max-run-s, on SIGTERM and when
// its stdin closes, so no test leaves it behind.
'use strict';

const net = require('net');
const { parseArgs } = require('util');

const kHost = '127.0.0.1'; // loopback only
const kHeader = 16;
const kRespBit = 0x80000000;
const kCommand = {
    bindReceiver: 0x01, bindTransmitter: 0x02, submitSm: 0x04, deliverSm: 0x05, unbind: 0x06,
    bindTransceiver: 0x09, enquireLink: 0x15,
};
const kBinds = new Set([kCommand.bindReceiver, kCommand.bindTransmitter, kCommand.bindTransceiver]);
const kFloodReportMs = 250; // how often a flood says how far it got
const kWritesPerTurn = 256;

const { values: opt } = parseArgs({
    options: {
        'mode': { type: 'string' },
        'port': { type: 'string', default: '0' },
        'max-run-s': { type: 'string', default: '120' },
    },
});
if (!['never-read', 'deliver-flood', 'break-after-bind'].includes(opt.mode)) {
    process.stderr.write('hostile: --mode never-read|deliver-flood|break-after-bind\n');
    process.exit(2);
}

const started = Date.now();
function log(event, fields) {
    process.stdout.write(JSON.stringify({ event, ms: Date.now() - started, ...fields }) + '\n');
}

function pdu(command, status, sequence, body = Buffer.alloc(0)) {
    const head = Buffer.alloc(kHeader);
    head.writeUInt32BE(kHeader + body.length, 0);
    head.writeUInt32BE(command >>> 0, 4);
    head.writeUInt32BE(status >>> 0, 8);
    head.writeUInt32BE(sequence >>> 0, 12);
    return Buffer.concat([head, body]);
}

const cstring = (text) => Buffer.from(text + '\0', 'latin1');

function deliverSm(sequence, receipt, n) {
    const text = receipt
        ? `id:nobody${n} sub:001 dlvrd:001 submit date:2612171200 done date:2612171201 stat:DELIVRD err:000 text:x`
        : `hello ${n}`;
    const body = Buffer.concat([
        cstring(''), // service_type
        Buffer.from([1, 1]), cstring('79161234567'), // source
        Buffer.from([1, 1]), cstring('79001112233'), // destination
        Buffer.from([receipt ? 0x04 : 0x00, 0, 0]), // esm_class, protocol_id, priority_flag
        cstring(''), cstring(''), // schedule_delivery_time, validity_period
        Buffer.from([0, 0, 0, 0, text.length]), // registered_delivery .. sm_length
        Buffer.from(text, 'latin1'),
    ]);
    return pdu(kCommand.deliverSm, 0, sequence, body);
}

// Writes `make(i)` for i = 0, 1, ... as fast as the peer takes them, until the socket closes, `batch` PDUs
// to a write: building one small buffer a PDU is slower than the relay, so a big batch keeps node from being
// what the test waits for.
function flood(socket, make, name, batch = 1) {
    let sent = 0;
    let reported = 0;
    const report = setInterval(() => {
        if (sent !== reported)
            log('flood', { what: name, sent });
        reported = sent;
    }, kFloodReportMs);
    socket.on('close', () => clearInterval(report));
    // A peer that takes everything as fast as it comes never fills the socket, so the loop also stops
    // every kWritesPerTurn writes to let what the peer sent in be read.
    const more = () => {
        for (let writes = 0; !socket.destroyed; ++writes) {
            if (writes === kWritesPerTurn) {
                setImmediate(more);
                return;
            }
            const pdus = [];
            for (let i = 0; i < batch; ++i)
                pdus.push(make(sent++));
            if (!socket.write(batch === 1 ? pdus[0] : Buffer.concat(pdus))) {
                socket.once('drain', more);
                return;
            }
        }
    };
    more();
}

let sessions = 0;
const server = net.createServer((socket) => {
    const session = ++sessions;
    let buffered = Buffer.alloc(0);
    let bound = false;
    let sequence = 0x10000; // ours, well apart from the relay's
    let messageId = 0;
    let deliverResps = 0;
    socket.on('error', () => {}); // a reset by the relay is what a test does on purpose
    socket.on('close', () => log('close', { session, deliver_sm_resp: deliverResps }));

    const onBind = (command, seq) => {
        bound = true;
        log('bind', { session });
        socket.write(pdu(command | kRespBit, 0, seq, cstring('HOSTILE')));
        if (opt.mode === 'break-after-bind') {
            socket.destroy();
        } else if (opt.mode === 'never-read') {
            socket.pause();
            socket.removeAllListeners('data');
            flood(socket, () => pdu(kCommand.enquireLink, 0, sequence++), 'enquire_link', 4096);
        } else {
            flood(socket, (n) => deliverSm(sequence++, n % 2 === 0, n), 'deliver_sm');
        }
    };

    socket.on('data', (chunk) => {
        buffered = Buffer.concat([buffered, chunk]);
        while (buffered.length >= kHeader) {
            const length = buffered.readUInt32BE(0);
            if (length < kHeader || length > 65536) {
                socket.destroy();
                return;
            }
            if (buffered.length < length)
                return;
            const command = buffered.readUInt32BE(4);
            const seq = buffered.readUInt32BE(12);
            buffered = buffered.subarray(length);
            if (kBinds.has(command) && !bound) {
                onBind(command, seq);
                if (opt.mode !== 'deliver-flood')
                    return;
            } else if (command === kCommand.submitSm) {
                log('submit_sm', { session, sequence: seq });
                socket.write(pdu(kCommand.submitSm | kRespBit, 0, seq, cstring(`h${session}x${++messageId}`)));
            } else if (command === (kCommand.deliverSm | kRespBit)) {
                ++deliverResps;
            } else if (command === kCommand.enquireLink) {
                socket.write(pdu(kCommand.enquireLink | kRespBit, 0, seq));
            } else if (command === kCommand.unbind) {
                socket.write(pdu(kCommand.unbind | kRespBit, 0, seq));
                socket.end();
            }
        }
    });
});
server.on('error', (e) => {
    process.stderr.write(`hostile: ${e.message}\n`);
    process.exit(2);
});
server.listen(Number(opt.port), kHost, () => process.stdout.write(`listening ${kHost}:${server.address().port}\n`));

function stop(why) {
    log('stop', { why });
    process.exit(0);
}
setTimeout(() => stop('max-run'), Number(opt['max-run-s']) * 1000).unref();
process.on('SIGTERM', () => stop('SIGTERM'));
process.stdin.on('end', () => stop('stdin'));
process.stdin.on('error', () => stop('stdin'));
process.stdin.resume();
