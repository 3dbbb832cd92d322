#!/usr/bin/env python3
# How many requests a store outage loses: a relay with its SQLite store on a
# tmpfs of its own, six clients sending as fast as the replies come, the disk
# filled for SECONDS and freed; then every request sent during the outage is
# looked for in the store. Needs root (unshare, mount) and sqlite3.
#
#   bench/outage-loss.py TARVINGO-RELAY SECONDS
import os, re, shutil, socket, subprocess, sys, tempfile, threading, time

relay, outage = sys.argv[1], float(sys.argv[2])
work = tempfile.mkdtemp(prefix='tarvingo-outage-')
mnt = os.path.join(work, 'mnt')
os.mkdir(mnt)
log_path = os.path.join(work, 'relay.log')
# Room for the store and the journal's 16 MiB; the filler takes the rest.
proc = subprocess.Popen(['unshare', '-m', 'sh', '-c', 'mount -t tmpfs -o size=96m tmpfs "$0" && exec "$@"', mnt,
                         relay, '--port', '0', '--limit', '1000000', '--store', mnt + '/store.db'],
                        stderr=open(log_path, 'w'))
port = None
for _ in range(100):
    time.sleep(0.1)
    found = re.search(r'listening on 127\.0\.0\.1:(\d+)', open(log_path).read())
    if found:
        port = int(found.group(1))
        break
if port is None:
    sys.exit('the relay did not start: ' + open(log_path).read())
inside = '/proc/%d/root%s/' % (proc.pid, mnt)
stop = False
phase = 'before'
sent = {}  # text -> the phase it was sent in
counted = set()


def client(n):
    s = socket.create_connection(('127.0.0.1', port))
    s.settimeout(10)
    left = int(s.recv(64))
    i = 0
    while not stop:
        i += 1
        text = b'c%d n%d' % (n, i)
        sent[text] = phase
        s.sendall(b'89123456789 ' + text + b' (My number 9001112233)')
        reply = int(s.recv(64))
        if 0 < reply < left:
            counted.add(text)
            left = reply


threads = [threading.Thread(target=client, args=(n,), daemon=True) for n in range(6)]
for t in threads:
    t.start()
time.sleep(2)
filler = open(inside + 'filler', 'wb', buffering=0)
try:
    while True:
        filler.write(b'f' * 65536)
except OSError:
    pass
filler.close()
phase = 'outage'
time.sleep(outage)
os.remove(inside + 'filler')
phase = 'after'
time.sleep(3)
stop = True
for t in threads:
    t.join()
time.sleep(1.5)
# A copy: SQLite would resolve the /proc link and open a new store here.
copy = os.path.join(work, 'copy.db')
for suffix in ('', '-wal'):
    if os.path.exists(inside + 'store.db' + suffix):
        shutil.copy(inside + 'store.db' + suffix, copy + suffix)
proc.terminate()
proc.wait()
stored = {}
for row in subprocess.run(['sqlite3', copy, 'SELECT CAST(message AS TEXT) FROM messages'],
                          capture_output=True, check=True).stdout.split(b'\n'):
    if row:
        stored[row] = stored.get(row, 0) + 1
shutil.rmtree(work)
during = [t for t, p in sent.items() if p == 'outage']
print('outage of %.0f s: %d requests sent during it, %d answered as counted, %d not stored, %d stored twice; '
      '%d sent in all, %d stored' % (outage, len(during), len([t for t in during if t in counted]),
                                     len([t for t in during if t not in stored]),
                                     len([t for t, c in stored.items() if c > 1]), len(sent), len(stored)))
