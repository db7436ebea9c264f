#!/usr/bin/perl
# ExifTool for a test run, started once and forked for every session.
#
# A run starts one ExifTool and most of its CPU time goes into Perl compiling ExifTool's tag tables
# before the first write; the test suite starts about a hundred. This server loads ExifTool with the
# project's configuration once, writes a tiny TIFF to load every table a product command needs, and then
# forks for each client (the `exiftool` program of the test build): the forked child takes over the
# pipes the client relays its standard streams through, its working folder and environment, and runs the
# real exiftool script on its arguments. Every command is still executed by the installed ExifTool, in
# the state a batch session reaches after its first command.
#
#   exiftool_server.pl start SOCKET CONFIG EXIFTOOL   start in the background; returns once it answers
#   exiftool_server.pl stop SOCKET                    stop the server listening on SOCKET
#
# A request is its length (nine decimal digits and a NUL) and NUL-terminated fields: "rzcal-exiftool-2",
# the client's pid, the numbers of the client's pipe ends for the session's input, output and errors, its
# working folder, its umask (octal), the count of arguments, the arguments, the count of environment
# entries, the entries. The answer is one byte, "Y" (taken over: the exit status follows as a 32-bit
# big-endian number when the session ends) or "N" (declined: the client runs ExifTool itself). The server
# declines a session whose configuration differs from the one it loaded, stops a session whose client
# went away, and leaves on its own after some minutes without a request.
use strict;
use warnings;
use IO::Socket::UNIX;
use Socket qw(SOCK_STREAM SOL_SOCKET SO_PEERCRED);
use POSIX qw(setsid WNOHANG);

my $kIdleSeconds = 300;

sub Slurp {
    my ($path) = @_;
    open(my $in, '<:raw', $path) or return undef;
    local $/;
    my $text = <$in>;
    return $text;
}

# Stops the server that listens on the socket, if any.
sub Stop {
    my ($socket_path) = @_;
    my $pid_file = "$socket_path.pid";
    if (open(my $in, '<', $pid_file)) {
        my $pid = <$in>;
        close $in;
        # Only while the number is still a server's: an old file may name a process that is something else.
        my $cmdline = defined $pid && $pid =~ /^(\d+)$/ ? Slurp("/proc/$1/cmdline") // '' : '';
        if ($cmdline =~ /exiftool_server\.pl\0start\0/ and $pid =~ /^(\d+)$/) {
            # The CPU time of the server and its sessions, which the test run's own accounting misses.
            if (open(my $stat, '<', "/proc/$1/stat")) {
                my @fields = split(' ', (split(/\) /, <$stat>, 2))[1]);
                my $ticks = $fields[11] + $fields[12] + $fields[13] + $fields[14];
                printf("ExifTool server: %.1f s of CPU time\n", $ticks / POSIX::sysconf(POSIX::_SC_CLK_TCK()));
            }
            kill 'TERM', $1;
        }
    }
    unlink $socket_path, $pid_file;
}

my $command = shift @ARGV // '';
if ($command eq 'stop' and @ARGV == 1) {
    Stop($ARGV[0]);
    exit 0;
}
die "usage: $0 start SOCKET CONFIG EXIFTOOL | stop SOCKET\n" unless $command eq 'start' and @ARGV == 3;
# One left by a test run that was cut short must not serve this one.
Stop($ARGV[0]);
if ($ENV{RZCAL_NO_EXIFTOOL_SERVER}) {
    print "RZCAL_NO_EXIFTOOL_SERVER is set: every session starts its own ExifTool\n";
    exit 0;
}
my ($socket_path, $config, $exiftool) = @ARGV;
# A server that cannot start costs the tests time, not results: they then run ExifTool themselves.
$SIG{__DIE__} = sub {
    return if $^S;  # inside an eval
    print "no ExifTool server, the tests start ExifTool themselves: $_[0]";
    POSIX::_exit(0);
};


my $config_text = Slurp($config) // die "cannot read $config\n";

# Loaded as the exiftool script loads it after "-config CONFIG".
{
    no warnings 'once';
    $Image::ExifTool::configFile = $config;
}
require Image::ExifTool;

# The tables a product command looks its tags up in, and the writer's code.
sub WarmUp {
    my $folder = "$socket_path.warm";
    mkdir $folder;
    my $tiff = "$folder/warm.tif";
    # A one-sample little-endian TIFF: width, height, bits, compression, photometric, strip offset,
    # rows per strip, strip byte count.
    my @entries = ([256, 3, 1], [257, 3, 1], [258, 3, 8], [259, 3, 1], [262, 3, 1], [273, 4, 8 + 2 + 8 * 12 + 4],
                   [278, 3, 1], [279, 4, 1]);
    my $ifd = pack('v', scalar @entries);
    $ifd .= pack('vvVV', $_->[0], $_->[1], 1, $_->[2]) for @entries;
    open(my $out, '>:raw', $tiff) or die "cannot write $tiff\n";
    print $out pack('a2vV', 'II', 42, 8), $ifd, pack('V', 0), "\x80";
    close $out;
    my $et = Image::ExifTool->new;
    for my $tag (qw(Make Model Software ImageDescription ExposureTime FNumber ISOSpeed FocalLength
                    FocalLengthIn35mmFormat GPSLatitudeRef GPSLatitude GPSLongitudeRef GPSLongitude GPSAltitude)) {
        $et->SetNewValue($tag, '1');
    }
    $et->SetNewValue(ExifVersion => '0230');
    $et->SetNewValue(DateTimeOriginal => '2020:01:01 00:00:00');
    $et->SetNewValue($_, 1, Type => 'ValueConv') for qw(Orientation MeteringMode ExposureMode GPSAltitudeRef);
    $et->SetNewValue("XMP-DLS:$_", '1') for qw(Yaw Pitch Roll RelativeAltitude Serial STD);
    $et->WriteInfo($tiff);
    my $copy = Image::ExifTool->new;
    $copy->SetNewValuesFromFile($tiff, 'all:all');
    $copy->WriteInfo($tiff, "$tiff.copy");
    $copy->ImageInfo($tiff);
    unlink $tiff, "$tiff.copy";
    rmdir $folder;
}
WarmUp();

unlink $socket_path;
my $listener = IO::Socket::UNIX->new(Type => SOCK_STREAM, Local => $socket_path, Listen => 64)
    or die "cannot listen on $socket_path: $!\n";
my $listening = join(' ', (stat($socket_path))[0, 1]);

# In the background from here; the starting process returns once the socket answers.
my $daemon = fork // die "cannot fork: $!\n";
if ($daemon) {
    open(my $pid_out, '>', "$socket_path.pid") or die "cannot write $socket_path.pid\n";
    print $pid_out "$daemon\n";
    close $pid_out;
    exit 0;
}
setsid();
open(STDIN, '<', '/dev/null');
open(STDOUT, '>', '/dev/null');
open(STDERR, '>', '/dev/null');
# Nothing of the starting process (ctest's log files) stays open here.
for my $fd (3 .. 1023) {
    POSIX::close($fd) unless $fd == fileno($listener);
}

my $session = 0;
END {
    # A session leaves without Perl's global destruction, which would touch, and so copy, every page it
    # shares with the server.
    if ($session) {
        my $status = $?;
        close STDOUT;
        close STDERR;
        POSIX::_exit($status & 0xff);
    }
}

$SIG{CHLD} = sub { 1 while waitpid(-1, WNOHANG) > 0 };
$SIG{TERM} = sub { POSIX::_exit(0) };  # the stopping process removes the socket
my $selector = '';
vec($selector, fileno($listener), 1) = 1;
while (1) {
    my $ready = select(my $readable = $selector, undef, undef, $kIdleSeconds);
    next if $ready < 0;  # a child ended
    if ($ready == 0) {
        # Unless a later server has taken the place.
        my @now = stat($socket_path);
        unlink $socket_path, "$socket_path.pid" if @now and "$now[0] $now[1]" eq $listening;
        exit 0;
    }
    my $client = $listener->accept or next;
    my $child = fork;
    if (!defined $child) {
        syswrite($client, 'N');
        close $client;
        next;
    }
    if ($child) {
        close $client;
        next;
    }
    close $listener;
    $SIG{CHLD} = 'DEFAULT';
    $SIG{TERM} = 'DEFAULT';
    Manage($client);
}

sub ReadExactly {
    my ($connection, $size) = @_;
    my $bytes = '';
    while (length($bytes) < $size) {
        my $got = sysread($connection, $bytes, $size - length($bytes), length($bytes));
        return undef unless $got;
    }
    return $bytes;
}

# One client's session: checks the request, runs the session in a child of its own and reports its exit
# status; stops the session when the client goes away first (a killed run kills its ExifTool, and a
# session in batch mode would otherwise wait for commands on its closed input for ever).
sub Manage {
    my ($connection) = @_;
    my $decline = sub {
        syswrite($connection, 'N');
        POSIX::_exit(0);
    };
    my $header = ReadExactly($connection, 10);
    $decline->() unless defined $header and $header =~ /^(\d{9})\0$/;
    my $request = ReadExactly($connection, $1 + 0) // $decline->();
    my @fields = split(/\0/, $request, -1);
    pop @fields;  # after the last terminator
    $decline->() unless @fields >= 8 and $fields[0] eq 'rzcal-exiftool-2';
    my (undef, $pid, $in_fd, $out_fd, $err_fd, $folder, $umask, $count) = splice(@fields, 0, 8);
    $decline->() unless $count =~ /^\d+$/ and @fields > $count;
    my @args = splice(@fields, 0, $count);
    my $env_count = shift @fields;
    $decline->() unless defined $env_count and $env_count =~ /^\d+$/ and @fields == $env_count;
    # Only the configuration loaded here: anything else is the real program's to run.
    $decline->() unless @args >= 2 and lc($args[0]) eq '-config';
    my $wanted = Slurp($args[1]);
    $decline->() unless defined $wanted and $wanted eq $config_text;
    $decline->() unless "$pid $in_fd $out_fd $err_fd" =~ /^\d+ \d+ \d+ \d+$/;
    # The pipes are opened through the process that connected, and no other.
    my $peer = getsockopt($connection, SOL_SOCKET, SO_PEERCRED);
    $decline->() unless defined $peer and (unpack('lll', $peer))[0] == $pid and chdir($folder);
    open(my $in, '<', "/proc/$pid/fd/$in_fd") or $decline->();
    open(my $out, '>', "/proc/$pid/fd/$out_fd") or $decline->();
    open(my $err, '>', "/proc/$pid/fd/$err_fd") or $decline->();

    my $worker = fork // $decline->();
    if ($worker == 0) {
        close $connection;
        open(STDIN, '<&', $in) or POSIX::_exit(1);
        open(STDOUT, '>&', $out) or POSIX::_exit(1);
        open(STDERR, '>&', $err) or POSIX::_exit(1);
        close $_ for $in, $out, $err;
        umask(oct($umask)) if $umask =~ /^[0-7]+$/;
        %ENV = ();
        for my $entry (@fields) {
            my ($name, $value) = split(/=/, $entry, 2);
            $ENV{$name} = $value if defined $value;
        }
        POSIX::setlocale(POSIX::LC_ALL(), '');
        $session = 1;
        @ARGV = @args;
        $0 = $exiftool;
        do $exiftool;
        print STDERR $@ if $@;
        exit($@ ? 1 : 0);
    }
    close $_ for $in, $out, $err;
    syswrite($connection, 'Y') or kill('KILL', $worker);
    my $ended = 0;
    local $SIG{CHLD} = sub { $ended = 1 };
    my $watched = '';
    vec($watched, fileno($connection), 1) = 1;
    while (1) {
        # The second is only a bound: a session's end interrupts the wait.
        my $done = waitpid($worker, WNOHANG);
        if ($done == $worker) {
            syswrite($connection, pack('N', $? >> 8 || ($? & 127 ? 1 : 0)));
            POSIX::_exit(0);
        }
        my $ready = select(my $readable = $watched, undef, undef, $ended ? 0 : 1);
        if ($ready > 0) {  # the client went away: end of its connection
            kill('KILL', $worker);
            waitpid($worker, 0);
            POSIX::_exit(0);
        }
    }
}
