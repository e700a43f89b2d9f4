# Sourced by the benchmarks that compare with nginx serving the same bytes from files.
# write_nginx_config DIR PORT WORKERS: DIR/nginx.conf serving the files of DIR/www on
# 127.0.0.1:PORT as "application/json; charset=utf-8", without an access log; run it with
# nginx -c DIR/nginx.conf -g 'daemon off;'.
write_nginx_config() {
  mkdir -p "$1/www" "$1/nginx-tmp"
  cat >"$1/nginx.conf" <<CONF
worker_processes $3;
pid $1/nginx.pid;
error_log $1/nginx.err warn;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $1/nginx-tmp;
  types { }
  default_type "application/json; charset=utf-8";
  server { listen 127.0.0.1:$2; root $1/www; }
}
CONF
}
