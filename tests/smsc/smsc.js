// A test SMSC: the npm "smpp" package's server, with the faults a relay's SMPP session must survive.
//
//   node smsc.js --port 0 --system-id ID --password-file FILE [--tls-key K --tls-cert C]
//                [--receipt-delay-ms 200] [--receipt-stat DELIVRD] [--max-run-s 120] [--control FILE]
//                [--throttle N] [--queue-full N] [--reject-destination ADDR ...] [--response-delay-ms MS]
//                [--no-transceiver] [--print-submits]
//
// Stdout: first "listening 127.0.0.1:PORT", then one JSON object a line for each event (bind, submit_sm,
// deliver_sm, deliver_sm_resp, enquire_link, unbind, control, drop, ...), so a test reads what arrived.
// The control file is a log of commands, one a line, applied once each as lines are appended:
//   throttle N | queue-full N | reject-destination ADDR | drop MS | receipt-stat WORD | receipt-delay-ms MS |
//   response-delay-ms MS | quit
// --no-transceiver answers bind_transceiver with generic_nack, as an SMPP 3.3 SMSC does; --response-delay-ms
// holds each submit_sm_resp back, as a busy SMSC does, so a test can act while submits are in flight.
// --print-submits also writes one line a submit to stderr, for a person watching (run.sh --with-smsc).
// It stops by itself after --max-run-s (0: never), on SIGTERM and when its stdin closes, so no test leaves it
// behind; whoever runs it for longer holds its stdin open.
'use strict';

const fs = require('fs');
const { parseArgs } = require('util');
const smpp = require('smpp');

const kHost = '127.0.0.1'; // loopback only: a test SMSC is never reachable from elsewhere
const kControlPollMs = 50; // polling, not inotify: it works on every file system a test may use
const kReceiptTextChars = 20; // the receipt layout quotes the first 20 characters of the message

const { values: opt } = parseArgs({
    options: {
        'port': { type: 'string', default: '0' },
        'system-id': { type: 'string', default: 'tarvingo' },
        'password-file': { type: 'string' },
        'tls-key': { type: 'string' },
        'tls-cert': { type: 'string' },
        'receipt-delay-ms': { type: 'string', default: '200' },
        'receipt-stat': { type: 'string', default: 'DELIVRD' },
        'max-run-s': { type: 'string', default: '120' },
        'control': { type: 'string' },
        'throttle': { type: 'string', default: '0' },
        'queue-full': { type: 'string', default: '0' },
        'reject-destination': { type: 'string', multiple: true, default: [] },
        'response-delay-ms': { type: 'string', default: '0' },
        'no-transceiver': { type: 'boolean', default: false },
        'print-submits': { type: 'boolean', default: false },
    },
});

function fail(why) {
    process.stderr.write(`smsc: ${why}\n`);
    process.exit(2);
}
if (!opt['password-file'])
    fail('--password-file is required (a password never goes on a command line)');
// One trailing newline is how files end, not part of the password.
const password = fs.readFileSync(opt['password-file'], 'latin1').replace(/\r?\n$/, '');

// The state faults change. Counts are "the next N submits".
const state = {
    throttle: Number(opt.throttle),
    queueFull: Number(opt['queue-full']),
    rejected: new Set(opt['reject-destination']),
    refuseBindsUntil: 0,
    receiptStat: opt['receipt-stat'],
    receiptDelayMs: Number(opt['receipt-delay-ms']),
    responseDelayMs: Number(opt['response-delay-ms']),
};

// The stat words of a receipt's text and the message_state values they stand for.
const kMessageStates = { ENROUTE: 1, DELIVRD: 2, EXPIRED: 3, DELETED: 4, UNDELIV: 5, ACCEPTD: 6, UNKNOWN: 7, REJECTD: 8 };
const kFinalFailures = new Set(['EXPIRED', 'DELETED', 'UNDELIV', 'REJECTD']);

function log(event, fields) {
    process.stdout.write(JSON.stringify({ event, ...fields }) + '\n');
}

// The package decodes short_message into text in place; the raw octets are what a test must compare, so keep
// them, and run the package's decoder on a copy for its own reading of the text.
delete smpp.commands.submit_sm.params.short_message.filter;
delete smpp.commands.deliver_sm.params.short_message.filter;

let nextMessageId = 1;
// Unique within a run and not a plain counter, so a client cannot get away with guessing it.
const idPrefix = (Date.now() % 0x100000).toString(16);
function freshMessageId() {
    return `${idPrefix}${(nextMessageId++).toString(16).padStart(6, '0')}`;
}

// Receipts wait here, per system_id, until a transceiver or receiver session of it is bound.
const pendingReceipts = new Map();

function smppTime(date) {
    const two = (n) => String(n).padStart(2, '0');
    return `${two(date.getUTCFullYear() % 100)}${two(date.getUTCMonth() + 1)}${two(date.getUTCDate())}` +
        `${two(date.getUTCHours())}${two(date.getUTCMinutes())}`;
}

function receiptFor(submit, messageId, submittedAt, stat) {
    const quoted = (submit.text || '').slice(0, kReceiptTextChars).replace(/[^A-Za-z0-9 .,]/g, '?');
    const err = kFinalFailures.has(stat) ? '001' : '000';
    const text = `id:${messageId} sub:001 dlvrd:${stat === 'DELIVRD' ? '001' : '000'} ` +
        `submit date:${smppTime(submittedAt)} done date:${smppTime(new Date())} stat:${stat} err:${err} ` +
        `text:${quoted}`;
    // From the recipient back to the sender, as an SMSC addresses a receipt.
    return {
        source_addr_ton: submit.dest_addr_ton,
        source_addr_npi: submit.dest_addr_npi,
        source_addr: submit.destination_addr,
        dest_addr_ton: submit.source_addr_ton,
        dest_addr_npi: submit.source_addr_npi,
        destination_addr: submit.source_addr,
        esm_class: smpp.ESM_CLASS.MC_DELIVERY_RECEIPT,
        data_coding: 0,
        short_message: Buffer.from(text, 'ascii'), // every character of it has the same code in GSM 03.38
        receipted_message_id: messageId,
        message_state: kMessageStates[stat] || kMessageStates.UNKNOWN,
    };
}

// A session whose socket has ended is no receiver, though the package lists it until after its 'close'
// handlers have run.
function receiverFor(systemId) {
    return server.sessions.find((s) => s.bound && !s.socket.destroyed && s.socket.writable &&
        s.systemId === systemId && s.mode !== 'transmitter');
}

function sendReceipt(systemId, receipt) {
    const session = receiverFor(systemId);
    // No receiver, or one whose socket is already closing: keep it for the next bind, as an SMSC stores it.
    const sent = session && session.deliver_sm(receipt, (resp) => {
        session.unanswered.delete(receipt);
        log('deliver_sm_resp', { message_id: receipt.receipted_message_id, command_status: resp.command_status });
        // A refusal to take it now is asked again later, as an SMSC does.
        if (resp.command_status !== smpp.ESME_ROK)
            setTimeout(() => sendReceipt(systemId, receipt), state.receiptDelayMs);
    });
    if (sent)
        session.unanswered.add(receipt);
    if (!sent) {
        if (!pendingReceipts.has(systemId))
            pendingReceipts.set(systemId, []);
        pendingReceipts.get(systemId).push(receipt);
        log('receipt_queued', { message_id: receipt.receipted_message_id });
        return;
    }
    log('deliver_sm', {
        receipted_message_id: receipt.receipted_message_id,
        message_state: receipt.message_state,
        short_message: receipt.short_message.toString('ascii'),
    });
}

function flushReceipts(session) {
    const queued = pendingReceipts.get(session.systemId) || [];
    pendingReceipts.delete(session.systemId);
    for (const receipt of queued)
        sendReceipt(session.systemId, receipt);
}

// registered_delivery's low two bits: 1 asks for every final outcome, 2 for failures only.
function wantsReceipt(registeredDelivery, stat) {
    const ask = registeredDelivery & 0x03;
    return ask === 1 || (ask === 2 && kFinalFailures.has(stat));
}

function submitStatus(pdu) {
    if (state.rejected.has(pdu.destination_addr))
        return smpp.ESME_RINVDSTADR;
    if (state.throttle > 0) {
        state.throttle--;
        return smpp.ESME_RTHROTTLED;
    }
    if (state.queueFull > 0) {
        state.queueFull--;
        return smpp.ESME_RMSGQFUL;
    }
    return smpp.ESME_ROK;
}

function onSession(session) {
    session.bound = false;
    // A client that resets the link is a case tests cause on purpose, not a fault of the simulator.
    session.on('error', (e) => log('session_error', { message: e.message }));
    // Receipts sent on a link that died before answering them are kept for the next bind, as an SMSC keeps
    // what it could not deliver.
    session.unanswered = new Set();
    session.on('close', () => {
        log('close', { system_id: session.systemId || '' });
        // Unbound first, so the receipts it leaves go to another receiver rather than back to it.
        session.bound = false;
        for (const receipt of session.unanswered) {
            if (!pendingReceipts.has(session.systemId))
                pendingReceipts.set(session.systemId, []);
            pendingReceipts.get(session.systemId).push(receipt);
        }
        session.unanswered.clear();
        const other = session.systemId && receiverFor(session.systemId);
        if (other && other !== session)
            flushReceipts(other);
    });

    const bind = (mode) => (pdu) => {
        let status = smpp.ESME_ROK;
        if (session.bound)
            status = smpp.ESME_RALYBND;
        else if (Date.now() < state.refuseBindsUntil)
            status = smpp.ESME_RBINDFAIL;
        else if (pdu.system_id !== opt['system-id'])
            status = smpp.ESME_RINVSYSID;
        else if (pdu.password !== password)
            status = smpp.ESME_RINVPASWD;
        log('bind', { mode, system_id: pdu.system_id, interface_version: pdu.interface_version, command_status: status });
        if (status !== smpp.ESME_ROK) {
            session.send(pdu.response({ command_status: status }));
            if (status !== smpp.ESME_RALYBND)
                session.close(); // a refused bind leaves nothing to talk about
            return;
        }
        session.bound = true;
        session.mode = mode;
        session.systemId = pdu.system_id;
        session.send(pdu.response({ system_id: 'TESTSMSC', sc_interface_version: 0x34 }));
        if (mode !== 'transmitter')
            flushReceipts(session);
    };
    if (opt['no-transceiver']) {
        session.on('bind_transceiver', (pdu) => {
            log('bind', { mode: 'transceiver', system_id: pdu.system_id, generic_nack: true });
            session.send(new smpp.PDU('generic_nack', { sequence_number: pdu.sequence_number,
                command_status: smpp.ESME_RINVCMDID }));
        });
    } else {
        session.on('bind_transceiver', bind('transceiver'));
    }
    session.on('bind_transmitter', bind('transmitter'));
    session.on('bind_receiver', bind('receiver'));

    session.on('submit_sm', (pdu) => {
        if (!session.bound || session.mode === 'receiver') {
            session.send(pdu.response({ command_status: smpp.ESME_RINVBNDSTS }));
            return;
        }
        const raw = pdu.short_message;
        const decoded = smpp.filters.message.decode.call(pdu, raw);
        const status = submitStatus(pdu);
        const messageId = status === smpp.ESME_ROK ? freshMessageId() : '';
        const entry = {
            system_id: session.systemId,
            source_addr_ton: pdu.source_addr_ton,
            source_addr_npi: pdu.source_addr_npi,
            source_addr: pdu.source_addr,
            dest_addr_ton: pdu.dest_addr_ton,
            dest_addr_npi: pdu.dest_addr_npi,
            destination_addr: pdu.destination_addr,
            esm_class: pdu.esm_class,
            data_coding: pdu.data_coding,
            registered_delivery: pdu.registered_delivery,
            short_message: raw.toString('hex'),
            udh: (decoded.udh || []).map((u) => u.toString('hex')),
            text: decoded.message, // how the package reads the octets: an independent decoder
            command_status: status,
            message_id: messageId,
        };
        log('submit_sm', entry);
        if (opt['print-submits']) {
            const part = entry.udh.length ? ' (a part)' : '';
            const verdict = status === smpp.ESME_ROK ? `accepted as ${messageId}` : `refused with status ${status}`;
            // Quoted, with every control character escaped: nothing a client sent reaches the terminal raw.
            const text = JSON.stringify(String(decoded.message)).replace(/[\u007f-\u009f]/g,
                (c) => `\\u${c.charCodeAt(0).toString(16).padStart(4, '0')}`);
            process.stderr.write(`smsc: to ${pdu.destination_addr}${part}, ${verdict}: ${text}\n`);
        }
        const resp = pdu.response(status === smpp.ESME_ROK ? { message_id: messageId } : { command_status: status });
        if (state.responseDelayMs > 0)
            setTimeout(() => session.send(resp), state.responseDelayMs);
        else
            session.send(resp);
        const stat = state.receiptStat;
        if (status === smpp.ESME_ROK && wantsReceipt(pdu.registered_delivery, stat)) {
            const submittedAt = new Date();
            const systemId = session.systemId;
            setTimeout(() => sendReceipt(systemId, receiptFor(entry, messageId, submittedAt, stat)),
                state.receiptDelayMs);
        }
    });

    session.on('enquire_link', (pdu) => {
        log('enquire_link', {});
        session.send(pdu.response());
    });
    session.on('unbind', (pdu) => {
        log('unbind', { system_id: session.systemId || '' });
        session.bound = false;
        session.send(pdu.response());
        session.close();
    });
    session.on('unknown', (pdu) => {
        log('unknown', { command_id: pdu.command_id });
        session.send(pdu.response()); // generic_nack ESME_RINVCMDID
    });
}

function dropAll(refuseMs) {
    state.refuseBindsUntil = Date.now() + refuseMs;
    const sessions = server.sessions.slice();
    log('drop', { sessions: sessions.length, refuse_binds_ms: refuseMs });
    for (const s of sessions)
        s.destroy(); // a reset, not a polite close: what a crashed SMSC does
}

function stop(why) {
    log('stop', { why });
    process.exit(0);
}

function applyCommand(line) {
    const [word, arg = ''] = line.trim().split(/\s+/, 2);
    if (!word)
        return;
    log('control', { command: line.trim() });
    switch (word) {
    case 'throttle': state.throttle = Number(arg); break;
    case 'queue-full': state.queueFull = Number(arg); break;
    case 'reject-destination': state.rejected.add(arg); break;
    case 'drop': dropAll(Number(arg) || 0); break;
    case 'receipt-stat': state.receiptStat = arg; break;
    case 'receipt-delay-ms': state.receiptDelayMs = Number(arg); break;
    case 'response-delay-ms': state.responseDelayMs = Number(arg); break;
    case 'quit': stop('control'); break;
    default: log('control_error', { command: line.trim() });
    }
}

// Applies the lines appended since the last look; a truncated file starts over.
let controlDone = 0;
function readControl() {
    let text;
    try {
        text = fs.readFileSync(opt.control, 'utf8');
    } catch {
        return; // not written yet
    }
    if (text.length < controlDone)
        controlDone = 0;
    const end = text.lastIndexOf('\n') + 1; // a line still being written waits for its newline
    if (end <= controlDone)
        return;
    const lines = text.slice(controlDone, end).split('\n');
    controlDone = end;
    for (const line of lines)
        applyCommand(line);
}

const tls = opt['tls-key'] && opt['tls-cert'];
const server = smpp.createServer(
    tls ? { key: fs.readFileSync(opt['tls-key']), cert: fs.readFileSync(opt['tls-cert']) } : {}, onSession);
if (tls)
    server.on('tlsClientError', (e) => log('tls_error', { message: e.message }));
server.on('error', (e) => fail(e.message));
server.listen(Number(opt.port), kHost, () => {
    process.stdout.write(`listening ${kHost}:${server.address().port}\n`);
    if (opt.control) {
        readControl();
        setInterval(readControl, kControlPollMs);
    }
});

if (Number(opt['max-run-s']) > 0)
    setTimeout(() => stop('max-run'), Number(opt['max-run-s']) * 1000).unref();
process.on('SIGTERM', () => stop('SIGTERM'));
process.on('SIGINT', () => stop('SIGINT'));
process.stdin.on('end', () => stop('stdin'));
process.stdin.on('error', () => stop('stdin'));
process.stdin.resume();
