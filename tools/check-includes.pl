#!/usr/bin/env perl
# Holds each room to what it may include. Linking cannot catch a stray
# include: Qt Core's include path holds the Qt root, so <QtWidgets/QLabel>
# compiles in a Core-only target, and every room's sources share one root.
# One pass in one process: a shell loop forking per line took seconds on a
# loaded machine.
# Usage: tools/check-includes.pl [TREE]   (default: the tree this script is in)
use strict;
use warnings;
use File::Basename qw(dirname);

my $tree = $ARGV[0] // dirname(__FILE__) . '/..';
chdir $tree or die "check-includes: cannot enter $tree: $!\n";

my $qt_root = $ENV{QT_INCLUDE_ROOT};
unless ($qt_root) {
    ($qt_root) = grep { -e "$_/QtCore/QString" } glob('/usr/include/qt6 /usr/include/*/qt6');
    die "check-includes: Qt 6 headers not found (set QT_INCLUDE_ROOT)\n" unless $qt_root;
}
my @qt_modules = qw(QtCore QtGui QtWidgets QtNetwork QtTest);

# The rooms, first match wins: a path pattern; the Qt modules it may use;
# the project headers it may include (as written in the include: a prefix
# ending in "/", a whole name, or "./" for a header of its own beside the
# file); which system headers it may use beyond the standard library: POSIX
# sockets, the rest of POSIX, Windows (with WinSock). The relay's rooms
# include each other as "room/file.h", so a prefix is an arrow between two
# rooms. The program's rules rooms are plain C++: no Qt, no POSIX, no
# Windows, no sockets; each backend and its window use their own toolkit and
# never the other's.
my @rooms = (
    [ protocol        => qr{^protocol/},          [], [qw(protocol/)], {} ],
    [ 'platform-core' => qr{^src/platform/core/}, [], [qw(platform/core/ protocol/)], {} ],
    [ 'platform-qt'   => qr{^src/platform/qt/},   [qw(QtCore QtGui QtWidgets)],
        [qw(platform/core/ platform/qt/ protocol/)], { sockets => 1, posix => 1 } ],
    [ 'platform-win32' => qr{^src/platform/win32/}, [], [qw(platform/core/ platform/win32/ protocol/)],
        { sockets => 1, windows => 1 } ],
    [ messaging       => qr{^src/messaging/},     [], [qw(messaging/ platform/core/ protocol/)], {} ],
    [ connection      => qr{^src/connection/},    [], [qw(connection/ messaging/ platform/core/ protocol/)], {} ],
    [ layout          => qr{^src/layout\.},       [], [qw(layout.h)], {} ],
    # What both windows share: plain C++ on the shared rooms, no backend.
    [ 'window-common' => qr{^src/window/common/}, [],
        [qw(window/common/ connection/ messaging/ platform/core/ protocol/ layout.h)], {} ],
    [ 'entry-qt'      => qr{^src/window/qt/Project1\.cpp$}, [qw(QtCore QtGui QtWidgets)], [qw(Unit1.h)], {} ],
    [ 'window-qt'     => qr{^src/window/qt/},     [qw(QtCore QtGui QtWidgets)],
        [qw(window/common/ connection/ messaging/ platform/core/ platform/qt/ protocol/ layout.h elementfont.h faces.h
            Unit1.h)], {} ],
    [ 'entry-win32'   => qr{^src/window/win32/Project1\.cpp$}, [], [qw(Unit1.h ./)], { windows => 1 } ],
    [ 'window-win32'  => qr{^src/window/win32/},  [],
        [qw(window/common/ connection/ messaging/ platform/core/ platform/win32/ protocol/ layout.h ./)], { windows => 1 } ],
    [ src             => qr{^src/},               [], [], {} ],
    # The relay's rooms, each below the ones that may use it.
    [ 'server core' => qr{^server/core/},       [qw(QtCore QtNetwork)], [qw(core/ protocol/)], { sockets => 1, posix => 1 } ],
    [ 'server net'  => qr{^server/net/},        [qw(QtCore QtNetwork)], [qw(net/ core/)], { sockets => 1, posix => 1 } ],
    [ 'sqlite store'   => qr{^server/store/sqlite/},   [qw(QtCore)], [qw(store/sqlite/ store/store.h core/ protocol/)], { posix => 1 } ],
    [ 'postgres store' => qr{^server/store/postgres/}, [qw(QtCore)], [qw(store/postgres/ store/store.h core/ protocol/)], { posix => 1 } ],
    [ 'store'       => qr{^server/store/},      [qw(QtCore)], [qw(store/store.h core/ protocol/)], { posix => 1 } ],
    [ 'spool'       => qr{^server/spool/},      [qw(QtCore QtNetwork)], [qw(spool/ store/store.h core/ protocol/)], { posix => 1 } ],
    [ 'relay'       => qr{^server/relay/},      [qw(QtCore QtNetwork)], [qw(relay/ net/ store/store.h core/ protocol/)], { posix => 1 } ],
    [ 'smpp'        => qr{^server/smpp/},       [qw(QtCore)], [qw(./ smpp/ protocol/)], { posix => 1 } ],
    [ 'delivery'    => qr{^server/delivery/},   [qw(QtCore QtNetwork)],
        [qw(delivery/ smpp/ store/store.h net/ core/ protocol/)], { posix => 1 } ],
    [ 'metrics'     => qr{^server/metrics/},    [qw(QtCore QtNetwork)], [qw(metrics/ relay/ store/store.h core/ protocol/)], { posix => 1 } ],
    [ 'app'         => qr{^server/app/},        [qw(QtCore QtNetwork)],
        [qw(app/ core/ net/ relay/ store/ spool/ smpp/ delivery/ metrics/ protocol/)], { sockets => 1, posix => 1 } ],
    [ server        => qr{^server/},            [qw(QtCore QtNetwork)], [qw(protocol/)], { sockets => 1, posix => 1 } ],
    # The rules' tests and their fakes build for Windows too.
    [ 'rules-tests'   => qr{^tests/(?:protocol|messaging)/|^tests/(?:platform|connection)/[^/]+$|^tests/common/(?:boxrecorder|fakeview|fakestatusview|fakefiles|fakesocket|recordinglink|rulesrig|testloop)\.h$|^tests/common/doctestmain\.cpp$},
        [], [qw(protocol/ platform/core/ messaging/ connection/ boxrecorder.h fakeview.h fakestatusview.h fakefiles.h
            fakesocket.h recordinglink.h rulesrig.h testloop.h)], {} ],
);

# The room a quoted server header belongs to, for the message; '' for none.
sub room_of_header {
    my ($header) = @_;
    return '' if $header =~ m{^protocol/} || $header !~ m{/};
    my ($room) = grep { "server/$header" =~ $_->[1] } @rooms;
    return $room && $room->[0] ne 'server' ? $room->[0] : '';
}

my $socket_header = qr{^(?:sys/socket\.h|netinet/.*|arpa/.*|sys/un\.h|winsock2?\.h|ws2tcpip\.h|mswsock\.h)$}i;
my $posix_header = qr{^(?:(?:unistd|fcntl|poll|dirent|pthread|dlfcn|termios|pwd|grp|spawn|sched|semaphore|syslog|netdb|strings)\.h|(?:sys|linux)/.*)$};
my $windows_header = qr{^(?:windows|windowsx|winbase|winuser|wingdi|winerror|commctrl|commdlg|shellapi|shlobj|objbase|tchar|io|direct|process)\.h$}i;

# Project files, from git where the tree is a checkout, else by walking it.
sub sources {
    my @dirs = grep { -d } @_;
    my @files;
    if (-e '.git' && open(my $git, '-|', 'git', 'ls-files', '--', @dirs)) {
        @files = <$git>;
        close $git;
        chomp @files;
    }
    unless (@files) {
        # By hand: File::Find is not in perl-base.
        my @todo = @dirs;
        while (defined(my $dir = shift @todo)) {
            opendir(my $dh, $dir) or next;
            for my $entry (grep { !/^\.\.?$/ } readdir $dh) {
                my $path = "$dir/$entry";
                if (-d $path) { push @todo, $path unless -l $path } else { push @files, $path }
            }
        }
    }
    return sort grep { /\.(?:h|cpp)$/ } @files;
}

sub includes_of {
    my ($file) = @_;
    open(my $fh, '<', $file) or return ();
    my @found;
    while (my $line = <$fh>) {
        next unless $line =~ /^\s*#\s*include\s*([<"])([^>"]+)/;
        push @found, [ $., $1 eq '"', $2 ];
    }
    return @found;
}

my %module_of; # header -> its Qt module ('' for none), looked up once
sub qt_module {
    my ($h) = @_;
    return $module_of{$h} //= do {
        if ($h =~ m{^(Qt\w+)/}) { $1 }
        else { (grep { -e "$qt_root/$_/$h" } @qt_modules)[0] // '' }
    };
}

my $failures = 0;
sub fail {
    my ($where, $what) = @_;
    print STDERR "$where: $what\n";
    $failures++;
}

sub own_header_allowed {
    my ($file, $header, $allowed) = @_;
    for my $a (@$allowed) {
        if ($a eq './') {
            return 1 if $header !~ m{/} && -e dirname($file) . "/$header";
        } elsif ($a =~ m{/$}) {
            return 1 if index($header, $a) == 0;
        } else {
            return 1 if $header eq $a;
        }
    }
    return 0;
}

for my $file (sources(qw(protocol src server tests))) {
    my ($room) = grep { $file =~ $_->[1] } @rooms or next;
    my ($name, undef, $qt, $ours, $may) = @$room;
    for my $inc (includes_of($file)) {
        my ($line, $quoted, $header) = @$inc;
        my $where = "$file:$line";
        if ($quoted) {
            next if own_header_allowed($file, $header, $ours);
            my $target = room_of_header($header);
            fail($where, "the $name room may not include \"$header\"" . ($target ? " (the $target room)" : ''));
            next;
        }
        if (my $module = qt_module($header)) {
            fail($where, "the $name room may not use $module (<$header>)") unless grep { $_ eq $module } @$qt;
        } elsif ($header =~ $socket_header) {
            fail($where, "the $name room may not open sockets (<$header>)") unless $may->{sockets};
        } elsif ($header =~ $posix_header) {
            fail($where, "the $name room may not use POSIX (<$header>)") unless $may->{posix};
        } elsif ($header =~ $windows_header) {
            fail($where, "the $name room may not use Windows (<$header>)") unless $may->{windows};
        }
    }
}

# A test reaches into the program's rooms or into the server, never both.
my $client_include = qr{^(?:(?:platform|messaging|connection|protocol|window)/|(?:Unit1|layout|faces)\.h$)};
my $program_include = qr{^(?:(?:platform|messaging|connection|window)/|(?:Unit1|layout|faces)\.h$)};
my $server_include = qr{^(?:core|net|relay|store|spool|smpp|delivery|metrics|app)/};
for my $file (sources('tests')) {
    my @quoted = map { $_->[2] } grep { $_->[1] } includes_of($file);
    if ($file =~ m{^tests/server/}) {
        fail($file, "a server test may not include the program's sources") if grep { $_ =~ $program_include } @quoted;
    } elsif ((grep { $_ =~ $client_include } @quoted) && (grep { $_ =~ $server_include } @quoted)) {
        fail($file, "a test includes both the program's and the server's sources");
    }
}

if ($failures) {
    print STDERR "check-includes: $failures include(s) out of their room\n";
    exit 1;
}
print "check-includes: every room includes only what it may\n";
