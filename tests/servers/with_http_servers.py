"""Runs a command with nginx and the scripted HTTP server on free loopback ports.

  with_http_servers.py [--runner R] -- COMMAND...

nginx (Debian's nginx-light) serves a temporary folder: WebDAV PUT everywhere, /private/
behind Basic authentication (user "kondral", password "secret"). The command gets the ports
in KONDRAL_NGINX_PORT and KONDRAL_SCRIPTED_PORT (and its second port in
KONDRAL_SCRIPTED_PORT2, and its TLS ports in KONDRAL_SCRIPTED_TLS_PORT and
KONDRAL_SCRIPTED_TLS_PORT2), and the small server of http_dav.py (Apache's conditional PUT)
in KONDRAL_DAV_PORT. Where ::1 can be bound, nginx listens there too, on the port in
KONDRAL_NGINX_PORT6. nginx also serves the same folder with TLS on KONDRAL_NGINX_TLS_PORT, with
a certificate for localhost from a test CA made for the run (its certificate in
KONDRAL_TLS_CA); on the clear port /tls/NAME answers 301 to https://localhost:TLS/dav/NAME,
and on the TLS port /clear/NAME answers 301 to http://localhost:PORT/dav/NAME.
Everything is removed afterwards.
"""

import os
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import http_dav  # noqa: E402
import test_ca  # noqa: E402
import http_scripted  # noqa: E402

NGINX_CONF = """
daemon off;
master_process off;
worker_processes 1;
pid {dir}/nginx.pid;
error_log {dir}/error.log;
events {{ worker_connections 64; }}
http {{
    access_log off;
    client_body_temp_path {dir}/tmp;
    proxy_temp_path {dir}/tmp;
    fastcgi_temp_path {dir}/tmp;
    uwsgi_temp_path {dir}/tmp;
    scgi_temp_path {dir}/tmp;
    client_max_body_size 0;
    server {{
        listen 127.0.0.1:{port};
        {listen6}
        {site}
        location /tls/ {{
            rewrite ^/tls/(.*)$ https://localhost:{tls_port}/dav/$1 permanent;
        }}
    }}
    server {{
        listen 127.0.0.1:{tls_port} ssl;
        ssl_certificate {cert};
        ssl_certificate_key {key};
        ssl_protocols TLSv1.2 TLSv1.3;
        {site}
        location /clear/ {{
            rewrite ^/clear/(.*)$ http://localhost:{port}/dav/$1 permanent;
        }}
    }}
}}
"""


# What both servers of nginx serve: the folder, WebDAV PUT, the private part.
SITE = """root {dir}/www;
        dav_methods PUT;
        create_full_put_path off;
        location /private/ {{
            auth_basic "Kondral";
            auth_basic_user_file {dir}/htpasswd;
        }}"""


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def free_port6():
    """A free port on ::1, or None where this machine has no IPv6."""
    try:
        with socket.socket(socket.AF_INET6) as s:
            s.bind(("::1", 0))
            return s.getsockname()[1]
    except OSError:
        return None


def wait_listening(port, proc, seconds=20):
    deadline = time.time() + seconds
    while time.time() < deadline:
        if proc.poll() is not None:
            return False
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


def main():
    argv = sys.argv[1:]
    if "--" not in argv:
        sys.exit(__doc__)
    command = argv[argv.index("--") + 1:]
    work = tempfile.mkdtemp(prefix="kondral-http-")
    nginx = None
    dav = None
    try:
        for sub in ("www/dav", "www/private", "tmp"):
            os.makedirs(os.path.join(work, sub))
        with open(os.path.join(work, "htpasswd"), "w") as f:
            f.write("kondral:{PLAIN}secret\n")
        certs = test_ca.make(os.path.join(work, "ca"))
        nginx_bin = shutil.which("nginx") or "/usr/sbin/nginx"
        for attempt in range(5):
            port = free_port()
            tls_port = free_port()
            port6 = free_port6()
            listen6 = "listen [::1]:%d;" % port6 if port6 else ""
            with open(os.path.join(work, "nginx.conf"), "w") as f:
                f.write(NGINX_CONF.format(dir=work, port=port, listen6=listen6, tls_port=tls_port,
                                          cert=certs["good"], key=certs["good_key"],
                                          site=SITE.format(dir=work)))
            nginx = subprocess.Popen([nginx_bin, "-p", work, "-c", os.path.join(work, "nginx.conf")],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            if wait_listening(port, nginx) and wait_listening(tls_port, nginx):
                break
            nginx.kill()
            nginx.wait()
            nginx = None
        if nginx is None:
            sys.exit("nginx did not start: " + open(os.path.join(work, "error.log")).read())
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(certs["good"], certs["good_key"])
        scripted = http_scripted.ScriptedServer(tls)
        dav = http_dav.DavServer()
        env = dict(os.environ, KONDRAL_NGINX_PORT=str(port), KONDRAL_DAV_PORT=str(dav.port),
                   KONDRAL_SCRIPTED_PORT=str(scripted.port),
                   KONDRAL_SCRIPTED_PORT2=str(scripted.port2),
                   KONDRAL_SCRIPTED_TLS_PORT=str(scripted.tls_port),
                   KONDRAL_SCRIPTED_TLS_PORT2=str(scripted.tls_port2),
                   KONDRAL_NGINX_PORT6=str(port6 or ""), KONDRAL_NGINX_TLS_PORT=str(tls_port),
                   KONDRAL_TLS_CA=certs["ca"])
        sys.exit(subprocess.call(command, env=env))
    finally:
        if nginx is not None:
            nginx.terminate()
            try:
                nginx.wait(10)
            except subprocess.TimeoutExpired:
                nginx.kill()
        shutil.rmtree(work, ignore_errors=True)
        if dav is not None:
            shutil.rmtree(dav.root, ignore_errors=True)


if __name__ == "__main__":
    main()
