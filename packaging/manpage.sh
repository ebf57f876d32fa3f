#!/bin/sh
# Writes the manual page vok-httpd(8) from the program's own --help text, so
# that the page lists the same flags and defaults.
# Usage: manpage.sh VOK_HTTPD VERSION > vok-httpd.8
set -eu
program=$1 version=$2
cat <<PAGE
.TH VOK-HTTPD 8 "" "vok-httpd $version" "System Administration"
.SH NAME
vok-httpd \\- web server of the store-management mobile extension
.SH SYNOPSIS
.B vok-httpd
.RB [ \\-\\-config
.IR FILE ]
.RI [ flags ]
.SH DESCRIPTION
vok-httpd serves the extension library over HTTP, and /healthz, /readyz and
/metrics on its admin address. It reopens its access log on SIGHUP and stops
on SIGTERM or SIGINT after the requests in flight. The service vok-httpd runs it
with
.IR /etc/vok-httpd/vok-httpd.conf .
.SH OPTIONS
.nf
PAGE
"$program" --help | sed 's/\\/\\\\/g; s/^\./\\\&./'
cat <<PAGE
.fi
.SH CHECK
.nf
PAGE
"$program" check --help | sed 's/\\/\\\\/g; s/^\./\\\&./'
cat <<PAGE
.fi
.SH FILES
.TP
.I /etc/vok-httpd/vok-httpd.conf
the configuration file
.TP
.I /var/lib/vok-httpd
the drive root
.TP
.I /var/log/vok-httpd/access.log
the access log
.SH SEE ALSO
.I /usr/share/doc/vok-httpd/README.md
PAGE
