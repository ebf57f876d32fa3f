#!/usr/bin/env bash
# A Firebird 3 server for the login tests, on 127.0.0.1:3050.
#
#   firebird-test.sh start   installs the server when missing, starts the
#                            guardian when no server listens, creates the
#                            support database and two test users, and prints
#                            the export lines for the tests (nothing else on
#                            stdout; progress goes to stderr)
#   firebird-test.sh stop    stops the guardian that start started, nothing else
#   firebird-test.sh demo ROOT
#                            the same for `make run`, with ROOT/firebird as its
#                            folder of state: the demo database and the demo
#                            user (vok_demo, or VOK_DEMO_USER when set), whose
#                            password is made once and kept in
#                            ROOT/suporte-password (mode 0600)
#   firebird-test.sh drop-demo-user
#                            drops the demo user VOK_DEMO_USER names (never
#                            vok_demo, which belongs to `make run`)
#   firebird-test.sh stop ROOT
#                            stops the guardian that demo ROOT started
#
# Idempotent: a second start reuses the packages, the running server, the
# database and the stored passwords. Needs root (or sudo) for the install and
# for starting the server as user firebird.
set -euo pipefail

# The folder of state: the guardian's PID (when this script started it), its
# log and the test passwords.
use_state_dir() {
  state_dir=$1
  pid_file=$state_dir/fbguard.pid
  credentials_file=$state_dir/credentials
}
use_state_dir /tmp/vok-firebird
readonly fb_etc=/etc/firebird/3.0
readonly sysdba_file=$fb_etc/SYSDBA.password
readonly security_db=/var/lib/firebird/3.0/system/security3.fdb
readonly data_dir=/var/lib/firebird/3.0/data
readonly database_path=$data_dir/vok_suporte_test.fdb
readonly demo_database_path=$data_dir/vok_suporte_demo.fdb
# A test that runs `make run`'s script names a user of its own, so that the
# password of `make run`'s login on a shared server stays as it was.
readonly demo_user=${VOK_DEMO_USER:-vok_demo}
[[ $demo_user =~ ^[A-Za-z][A-Za-z0-9_]{0,30}$ ]] || { echo "firebird-test: bad VOK_DEMO_USER $demo_user" >&2; exit 2; }
readonly run_dir=/var/run/firebird3.0
readonly fbguard=/usr/sbin/fbguard
readonly packages=(firebird3.0-server firebird3.0-utils libfbclient2 firebird-dev)
readonly user1=vok_teste
readonly user2=vok_teste_acento

log() { echo "firebird-test: $*" >&2; }
die() { log "$*"; exit 1; }

as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo)

# Prints a random text of letters and digits.
random_word() {
  local word
  word=$(head -c 96 /dev/urandom | base64 | tr -dc 'A-Za-z0-9')
  printf '%s' "${word:0:${1:-16}}"
}

# Prints $1 in single quotes, safe for eval by bash.
shell_quote() { printf "'%s'" "${1//\'/\'\\\'\'}"; }

listening() { (exec 3<>/dev/tcp/127.0.0.1/3050) 2>/dev/null; }

install_packages() {
  local missing=() package
  for package in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
      missing+=("$package")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  log "installing ${missing[*]}"
  # The one debconf question of the server package; the package only applies
  # it when it can start the service itself (see set_sysdba_password).
  echo "firebird3.0-server shared/firebird/sysdba_password/first_install password $(random_word 20)" |
    "${as_root[@]}" debconf-set-selections >&2
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq >&2
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq \
    --no-install-recommends "${missing[@]}" >&2
}

# Prints the SYSDBA password Debian keeps, or nothing when none is set.
stored_sysdba_password() {
  local text
  text=$("${as_root[@]}" cat "$sysdba_file" 2>/dev/null) || return 0
  ( ISC_PASSWORD=; eval "$text" >/dev/null 2>&1; printf '%s' "${ISC_PASSWORD:-}" )
}

# When the package could not start the service during the install (no init
# system, or a policy that forbids it), it leaves SYSDBA without a password.
# With no server running, set one through the embedded engine as user
# firebird (so that no lock file ends up owned by root) and keep it where
# Debian keeps it.
set_sysdba_password() {
  local password
  password=$(random_word 20)
  log "setting the SYSDBA password"
  echo "create or alter user sysdba password '$password';" |
    "${as_root[@]}" setpriv --reuid=firebird --regid=firebird --init-groups \
      isql-fb -q -user sysdba "$security_db" >&2
  "${as_root[@]}" install -m 0600 /dev/null "$sysdba_file"
  printf '# Password for firebird SYSDBA user\nISC_USER=sysdba\nISC_PASSWORD="%s"\n' "$password" |
    "${as_root[@]}" tee "$sysdba_file" >/dev/null
}

start_server() {
  "${as_root[@]}" mkdir -p "$run_dir"
  "${as_root[@]}" chown firebird:firebird "$run_dir"
  "${as_root[@]}" chmod 0770 "$run_dir"
  log "starting $fbguard -forever"
  # setsid: the guardian leaves the caller's process group, so that a ^C in
  # the test run does not reach it; stop ends it by its PID. The shell that
  # turns into the guardian records its own PID: $! would be sudo's under
  # sudo, and setsid forks when it starts as a group leader.
  rm -f "$pid_file"
  # shellcheck disable=SC2016
  "${as_root[@]}" setsid sh -c 'echo $$ >"$1" && exec setpriv --reuid=firebird \
      --regid=firebird --init-groups "$2" -forever' sh "$pid_file" "$fbguard" \
    </dev/null >"$state_dir/fbguard.log" 2>&1 &
  for _ in $(seq 100); do
    listening && return 0
    sleep 0.1
  done
  die "no server on 127.0.0.1:3050 after 10 s (see $state_dir/fbguard.log)"
}

# Runs isql-fb as SYSDBA over TCP with the SQL of stdin.
sysdba_isql() {
  ISC_USER=SYSDBA ISC_PASSWORD=$sysdba_password isql-fb -q -ch UTF8 "$@" >&2
}

create_database() {  # path
  if ! "${as_root[@]}" test -e "$1"; then
    log "creating $1"
    echo "create database '127.0.0.1:$1';" | sysdba_isql
  fi
}

# Reuses the stored test passwords, or makes new ones; the second one holds
# a "ç" so that the conversion of credentials to UTF-8 is exercised.
load_credentials() {
  if [ -r "$credentials_file" ]; then
    # shellcheck disable=SC1090
    . "$credentials_file"
  else
    password1=$(random_word 16)
    password2="Senha$(random_word 10)ç"
    (umask 077; printf 'password1=%s\npassword2=%s\n' "$(shell_quote "$password1")" \
      "$(shell_quote "$password2")" >"$credentials_file")
  fi
}

create_users() {
  sysdba_isql "127.0.0.1:$database_path" <<SQL
create or alter user $user1 password '$password1';
create or alter user $user2 password '$password2';
commit;
SQL
}

# Installs the server, prepares the folder of state and starts the guardian
# when no server listens.
serve() {
  install_packages
  mkdir -p "$state_dir"
  # What lies there is sourced and trusted, so the folder must be our own:
  # not a link, nor a folder another user made in /tmp beforehand.
  if [ ! -d "$state_dir" ] || [ -L "$state_dir" ] || [ ! -O "$state_dir" ]; then
    die "$state_dir is not a folder of this user's own"
  fi
  chmod 0700 "$state_dir"
  sysdba_password=$(stored_sysdba_password)
  if ! listening; then
    [ -n "$sysdba_password" ] || { set_sysdba_password; sysdba_password=$(stored_sysdba_password); }
    start_server
  elif [ -z "$sysdba_password" ]; then
    die "a server listens on 127.0.0.1:3050 but $sysdba_file holds no SYSDBA password"
  fi
}

start() {
  serve
  create_database "$database_path"
  load_credentials
  create_users
  printf 'export VOK_TEST_FB_DATABASE=%s VOK_TEST_FB_USER=%s VOK_TEST_FB_PASSWORD=%s VOK_TEST_FB_USER2=%s VOK_TEST_FB_PASSWORD2=%s\n' \
    "$(shell_quote "127.0.0.1:$database_path")" "$(shell_quote "$user1")" \
    "$(shell_quote "$password1")" "$(shell_quote "$user2")" "$(shell_quote "$password2")"
}

# True while process $1 exists and is no zombie (an orphan may wait long for
# a reaper in a container).
running() {
  local state
  state=$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null) || return 1
  [ -n "$state" ] && [ "$state" != Z ]
}

stop() {
  [ -f "$pid_file" ] || return 0
  local pid
  pid=$(cat "$pid_file")
  rm -f "$pid_file"
  # Only the guardian start recorded, and only while that PID is still it.
  if ! running "$pid" || [ "$(cat "/proc/$pid/comm" 2>/dev/null)" != fbguard ]; then
    return 0
  fi
  log "stopping fbguard (pid $pid)"
  "${as_root[@]}" kill -TERM "$pid"
  for _ in $(seq 100); do
    if ! running "$pid" && ! listening; then return 0; fi
    sleep 0.1
  done
  die "fbguard (pid $pid) or its server still runs after 10 s"
}

# The demo support database and login of `make run` under the local
# default ROOT; prints the login, the password file and the database name.
demo() {
  local root=$1 password_file=$1/suporte-password password
  use_state_dir "$root/firebird"
  serve
  create_database "$demo_database_path"
  if [ ! -s "$password_file" ]; then
    (umask 077; random_word 16 >"$password_file")
  fi
  password=$(cat "$password_file")
  sysdba_isql "127.0.0.1:$demo_database_path" <<SQL
create or alter user $demo_user password '$password';
commit;
SQL
  echo "demo support login: user $demo_user, password in $password_file; database 127.0.0.1:$demo_database_path"
}

# Drops the demo user a test made (VOK_DEMO_USER); the default one stays.
drop_demo_user() {
  [ "${demo_user,,}" != vok_demo ] || die "vok_demo belongs to make run: not dropped"
  listening || return 0
  sysdba_password=$(stored_sysdba_password)
  sysdba_isql "127.0.0.1:$demo_database_path" <<SQL
drop user $demo_user;
commit;
SQL
}

case "${1:-}" in
  start) start ;;
  drop-demo-user) drop_demo_user ;;
  demo) [ -n "${2:-}" ] || { echo "usage: $0 demo ROOT" >&2; exit 2; }; demo "$2" ;;
  stop) [ -z "${2:-}" ] || use_state_dir "$2/firebird"; stop ;;
  *) echo "usage: $0 start|stop|demo ROOT|stop ROOT|drop-demo-user" >&2; exit 2 ;;
esac
