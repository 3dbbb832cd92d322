// Child processes a test starts: they die with the test and are stopped at its end.
#pragma once

#include <QProcess>

#include <signal.h>
#include <sys/prctl.h>

// For QProcess::setChildProcessModifier: the child dies with the test, even
// when CTest kills it.
inline void DieWithParent() { ::prctl(PR_SET_PDEATHSIG, SIGKILL); }

// Asks the process to end, and kills it if it has not within 3 s.
inline void Stop(QProcess& p)
{
    if (p.state() == QProcess::NotRunning)
        return;
    p.terminate();
    if (!p.waitForFinished(3000)) {
        p.kill();
        p.waitForFinished(3000);
    }
}
