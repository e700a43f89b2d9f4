# Sourced by the benchmarks that open web terminals: an SSH server on 127.0.0.1 with a
# throw-away host key and a throw-away system user (a password for the service, a key for a
# direct ssh). Needs root. Expects $work and free_port/wait_port; bench_start_sshd sets
# sshd_port, sshd_user, sshd_password and sshd_user_key, and bench_stop_sshd removes them again.
bench_start_sshd() {
  if [ "$(id -u)" -ne 0 ]; then
    echo "the benchmark creates a system user with a password for its SSH server: run it as root" >&2
    exit 1
  fi
  sshd_user="qpmb$(od -An -N3 -tx1 /dev/urandom | tr -d ' \n')"
  sshd_password="pw-$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')"
  sshd_user_key="$work/user_key"
  useradd -m -s /bin/bash "$sshd_user"
  echo "$sshd_user:$sshd_password" | chpasswd
  ssh-keygen -q -t ed25519 -N "" -f "$work/host_key"
  ssh-keygen -q -t ed25519 -N "" -f "$sshd_user_key"
  install -d -m 700 -o "$sshd_user" "/home/$sshd_user/.ssh"
  install -m 600 -o "$sshd_user" "$sshd_user_key.pub" "/home/$sshd_user/.ssh/authorized_keys"
  sshd_port=$(free_port)
  # Logins come many at once when a benchmark opens hundreds of terminals.
  cat >"$work/sshd_config" <<CONF
Port $sshd_port
ListenAddress 127.0.0.1
HostKey $work/host_key
PidFile $work/sshd.pid
UsePAM no
PasswordAuthentication yes
KbdInteractiveAuthentication no
PubkeyAuthentication yes
AuthorizedKeysFile .ssh/authorized_keys
AllowUsers $sshd_user
PrintMotd no
PrintLastLog no
MaxStartups 100:30:200
CONF
  mkdir -p /run/sshd
  /usr/sbin/sshd -D -e -f "$work/sshd_config" 2>"$work/sshd.log" &
  sshd_pid=$!
  wait_port "$sshd_port"
}

bench_stop_sshd() {
  [ -n "${sshd_pid:-}" ] && kill "$sshd_pid" 2>/dev/null
  if [ -n "${sshd_user:-}" ]; then
    pkill -KILL -u "$sshd_user" 2>/dev/null || true
    userdel -r -f "$sshd_user" 2>/dev/null || true
  fi
  return 0
}
