#!/usr/bin/env python3
"""Makes the seed corpora of the fuzz targets (tests/fuzz/corpus/TARGET/) from a real
server: starts `streamhub` on 127.0.0.1 with a fresh data directory, talks to it with
curl through a recording relay, and keeps what crossed the wire (requests, answers,
Digest headers, query strings, JSON records) and the transactions the server saved.
The targets that read what peers send on a transaction connection make their own seeds
with the project's encoders, and the lock-safety and settings-file targets theirs from
their own schedules and files: each is run once with TRELLIS_FUZZ_WRITE_SEEDS (a build
with the fuzz targets: clang and TRELLIS_BUILD_FUZZ=ON).

    tests/fuzz/make_seed_corpus.py BUILD_DIR

The corpora are small and committed; run this again when a format changes.
"""

import hashlib
import json
import os
import re
import shutil
import socket
import sqlite3
import subprocess
import sys
import tempfile
import threading
import urllib.parse

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CORPUS = os.path.join(ROOT, "tests", "fuzz", "corpus")
PASSWORD = "seed-corpus-password"
# Control bytes of the stream targets: whole, byte by byte, pieces of 1..7 bytes.
SPLITS = (0, 1, 7)
# The command names request_params_fuzz picks from by its first byte.
# Longer answers only slow the fuzzing down.
MAX_SEED_BYTES = 16 * 1024
PARAM_COMMANDS = ["getCameras", "getHelp", "getStoredFile", "connect", "listDirectory"]
# The targets whose seeds their own generator writes (tests/fuzz/fuzz_support.h).
GENERATED_TARGETS = ("transaction_stream_fuzz", "transaction_request_fuzz", "transport_header_fuzz",
                     "json_peer_frame_fuzz", "time_sync_fuzz", "bus_reception_fuzz", "lock_safety_fuzz",
                     "server_config_fuzz")


class Relay:
    """A TCP relay between curl and the server that records each connection's bytes."""

    def __init__(self, upstream_port):
        self.upstream_port = upstream_port
        self.connections = []   # [(client bytes, server bytes)]
        self.lock = threading.Lock()
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            client, _ = self.listener.accept()
            server = socket.create_connection(("127.0.0.1", self.upstream_port))
            record = [bytearray(), bytearray()]
            with self.lock:
                self.connections.append(record)
            for source, target, log in ((client, server, record[0]), (server, client, record[1])):
                threading.Thread(target=self.pump, args=(source, target, log), daemon=True).start()

    @staticmethod
    def pump(source, target, log):
        try:
            while True:
                data = source.recv(65536)
                if not data:
                    break
                log.extend(data)
                target.sendall(data)
        except OSError:
            pass
        for s in (source, target):
            try:
                s.shutdown(socket.SHUT_WR)
            except OSError:
                pass


def write_seed(target, data):
    if len(data) > MAX_SEED_BYTES:
        return
    directory = os.path.join(CORPUS, target)
    os.makedirs(directory, exist_ok=True)
    name = hashlib.sha1(data).hexdigest()[:16]
    with open(os.path.join(directory, name), "wb") as f:
        f.write(data)


def command_table():
    """The command names of the command table, in its order (the fuzz target's index)."""
    with open(os.path.join(ROOT, "src", "transaction", "command_params.h")) as f:
        text = f.read()
    block = text[text.index("#define EC2_COMMAND_PARAMS(X)"):]
    block = block[:block.index("\n\n")]
    return re.findall(r"X\((\w+),", block)


def start_server(build_dir, data_dir):
    binary = os.path.join(build_dir, "streamhub", "streamhub")
    env = dict(os.environ, STREAMHUB_ADMIN_PASSWORD=PASSWORD)
    process = subprocess.Popen([binary, "--data-dir", data_dir, "--listen", "127.0.0.1:0"],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env, text=True)
    for line in process.stdout:
        match = re.search(r"listening on http://127\.0\.0\.1:(\d+)", line)
        if match:
            return process, int(match.group(1))
    raise SystemExit("streamhub did not start")


def curl(port, path, *extra):
    args = ["curl", "-s", "--digest", "-u", "admin:" + PASSWORD, *extra, "http://127.0.0.1:%d%s" % (port, path)]
    return subprocess.run(args, stdout=subprocess.PIPE, check=True).stdout


def post_json(port, command, record):
    return curl(port, "/ec2/" + command, "-H", "Content-Type: application/json", "-d", json.dumps(record))


def exercise(port):
    """A session of a real client: returns {command: [JSON texts]} of records seen."""
    records = {}

    def keep(command, text):
        records.setdefault(command, []).append(text)

    types = json.loads(curl(port, "/ec2/getResourceTypes"))
    camera_type = next(t["id"] for t in types if t["name"] == "Camera")
    camera = {"id": "{6f1c1a52-3c1e-4c55-9a4e-2b3f0d8e7a10}", "name": "door", "physicalId": "door-1",
              "typeId": camera_type, "url": "192.168.0.10", "vendor": "Axis", "model": "P3301"}
    for command, record in (
            ("saveCamera", camera),
            ("setResourceParams", [{"resourceId": camera["id"], "name": "fps", "value": "25"}]),
            ("saveUser", {"id": "{1b2c3d4e-0000-4000-8000-00000000beef}", "name": "operator",
                          "typeId": "{774e6ecd-ffc6-ae88-0165-8f4a6d0eafa7}", "permissions": 2}),
            ("saveLayout", {"id": "{2b2c3d4e-0000-4000-8000-00000000beef}", "name": "hall",
                            "items": [{"id": "{3b2c3d4e-0000-4000-8000-00000000beef}",
                                       "resourceId": camera["id"], "left": 0, "top": 0}]}),
            ("removeResource", {"id": "{4b2c3d4e-0000-4000-8000-00000000beef}"})):
        keep(command, json.dumps(record).encode())
        post_json(port, command, record)
    # A chunked body, and a body that does not decode.
    curl(port, "/ec2/saveCamera", "-H", "Content-Type: application/json", "-H", "Transfer-Encoding: chunked",
         "-d", json.dumps(camera))
    post_json(port, "saveCamera", {"id": 5})

    for path in ("/ec2/getCameras", "/ec2/getCameras?format=csv", "/ec2/getCamerasEx?format=xml",
                 "/ec2/getResourceParams?id=%s&format=xml&extraFormatting" % urllib.parse.quote(camera["id"]),
                 "/ec2/getUsers", "/ec2/getLayouts", "/ec2/getStreamHubsEx", "/ec2/getTransactionLog",
                 "/ec2/getHelp?group=ec2", "/ec2/getStoredFile?folder=a/b.txt",
                 "/ec2/connect?login=admin&digest=YWJj&info_id=%7B00000000-0000-4000-8000-000000000001%7D"
                 "&info_fullVersion=2.3.0.0&info_systemInfo=linux",
                 "/ec2/getCameras?format=ubjson", "/ec2/getSettings", "/ec2/testConnection"):
        answer = curl(port, path)
        command = path.split("?")[0].rsplit("/", 1)[1]
        if "format" not in path and answer.startswith((b"[", b"{")):
            keep(command, answer)
            items = json.loads(answer)
            singular = {"getCameras": "saveCamera", "getUsers": "saveUser", "getLayouts": "saveLayout"}
            if command in singular and isinstance(items, list) and items:
                keep(singular[command], json.dumps(items[0]).encode())
    curl(port, "/ec2/getCameras", "-I")
    # Wrong credentials and none: the refusals and their challenges.
    subprocess.run(["curl", "-s", "--digest", "-u", "admin:wrong", "http://127.0.0.1:%d/ec2/getUsers" % port],
                   stdout=subprocess.DEVNULL)
    subprocess.run(["curl", "-s", "http://127.0.0.1:%d/ec2/getUsers" % port], stdout=subprocess.DEVNULL)
    return records


def split_requests(stream):
    """The header lines of each request of a recorded client stream."""
    return [block for block in stream.split(b"\r\n\r\n") if re.match(rb"^[A-Z]+ /", block)]


def minimise(build_dir, target):
    """Keeps the seeds that add coverage, when the build has the fuzz target."""
    binary = os.path.join(build_dir, "tests", target)
    if not os.path.exists(binary):
        return
    directory = os.path.join(CORPUS, target)
    kept = tempfile.mkdtemp(prefix="trellis-merge-")
    scratch = tempfile.mkdtemp(prefix="trellis-artifacts-")
    subprocess.run([binary, "-merge=1", "-detect_leaks=0", "-artifact_prefix=" + scratch + "/", kept, directory],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    shutil.rmtree(directory)
    shutil.move(kept, directory)
    shutil.rmtree(scratch, ignore_errors=True)


def generate(build_dir, target):
    """Lets the target write its own seeds; False without the fuzz build."""
    binary = os.path.join(build_dir, "tests", target)
    if not os.path.exists(binary):
        return False
    directory = os.path.join(CORPUS, target)
    shutil.rmtree(directory, ignore_errors=True)
    env = dict(os.environ, TRELLIS_FUZZ_WRITE_SEEDS=directory)
    subprocess.run([binary], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    return True


def main():
    if len(sys.argv) != 2:
        raise SystemExit(__doc__)
    build_dir = os.path.abspath(sys.argv[1])
    stream_targets = ("http_request_parser_fuzz", "http_response_parser_fuzz", "http_digest_fuzz",
                      "request_params_fuzz", "update_record_json_fuzz", "transaction_reader_fuzz",
                      "restype_xml_fuzz", "multipart_parser_fuzz")
    for target in stream_targets:
        shutil.rmtree(os.path.join(CORPUS, target), ignore_errors=True)

    data_dir = tempfile.mkdtemp(prefix="trellis-seeds-")
    process, port = start_server(build_dir, data_dir)
    try:
        relay = Relay(port)
        records = exercise(relay.port)
    finally:
        process.terminate()
        process.wait(timeout=30)

    with relay.lock:
        connections = [(bytes(c), bytes(s)) for c, s in relay.connections]
    for client, server in connections:
        for split in SPLITS:
            write_seed("http_request_parser_fuzz", bytes([split]) + client)
            write_seed("http_response_parser_fuzz", bytes([split, 0]) + server)
        for head in split_requests(client):
            lines = head.split(b"\r\n")
            target = lines[0].split(b" ")[1]
            for line in lines[1:]:
                if line.lower().startswith(b"authorization:"):
                    write_seed("http_digest_fuzz", target + b"\n" + line.split(b":", 1)[1].strip())
            if b"?" in target:
                path, query = target.split(b"?", 1)
                name = path.rsplit(b"/", 1)[1].decode()
                index = PARAM_COMMANDS.index(name) if name in PARAM_COMMANDS else 0
                write_seed("request_params_fuzz", bytes([index]) + query)
        for line in server.split(b"\r\n"):
            if line.lower().startswith(b"www-authenticate:"):
                write_seed("http_digest_fuzz", b"/\n" + line.split(b":", 1)[1].strip())
    # A head request's answer, and credentials that reach the nonce checks.
    write_seed("http_response_parser_fuzz", bytes([0, 1]) + b"HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\n")
    write_seed("http_digest_fuzz", b'/ec2/getCameras\nDigest username="admin", realm="trellis", nonce="@N", '
               b'uri="/ec2/getCameras", response="@R", qop=auth, nc=00000001, cnonce="0a4f113b", algorithm=MD5')

    # No server writes a multipart stream yet: parts framed as the part writer frames
    # them, around the transactions just saved.
    parts = []
    db = sqlite3.connect(os.path.join(data_dir, "ecs.sqlite"))
    for (tran,) in db.execute('SELECT "tran_data" FROM "transaction_log" ORDER BY "timestamp" LIMIT 3'):
        parts.append(b"\r\n--ec2boundary\r\nContent-Type: application/ubjson\r\nContent-Length: %d\r\n\r\n"
                     % len(tran) + bytes(tran))
    db.close()
    parts.append(b"\r\n--ec2boundary\r\nContent-Type: text/plain\r\n\r\nno length")
    for split in SPLITS:
        write_seed("multipart_parser_fuzz", bytes([split]) + b"".join(parts) + b"\r\n--ec2boundary--\r\n")

    table = command_table()
    for command, texts in records.items():
        if command in table:
            for text in texts:
                write_seed("update_record_json_fuzz", bytes([table.index(command)]) + text)

    db = sqlite3.connect(os.path.join(data_dir, "ecs.sqlite"))
    for (tran,) in db.execute('SELECT "tran_data" FROM "transaction_log" ORDER BY "timestamp" LIMIT 40'):
        write_seed("transaction_reader_fuzz", bytes(tran))
    db.close()
    shutil.rmtree(data_dir, ignore_errors=True)

    for xml in os.listdir(os.path.join(ROOT, "src", "database", "resources")):
        with open(os.path.join(ROOT, "src", "database", "resources", xml), "rb") as f:
            write_seed("restype_xml_fuzz", f.read())

    for target in stream_targets:
        minimise(build_dir, target)
    # Inputs that once stopped a reader, kept whatever their coverage: a chunked body whose
    # last-chunk line arrives alone, and an interim answer followed by the close.
    write_seed("http_request_parser_fuzz", b"\x01T F HTTP/1.1\r\nTransfer-Encoding:chunked\r\n\r\n0\r\nG")
    write_seed("http_response_parser_fuzz", b"\x00\x00HTTP/1.1 100 \r\n\r\n")

    for target in GENERATED_TARGETS:
        if not generate(build_dir, target):
            print("%s: not in %s (a clang build with TRELLIS_BUILD_FUZZ=ON): seeds kept" % (target, build_dir))

    for target in stream_targets + GENERATED_TARGETS:
        directory = os.path.join(CORPUS, target)
        count = len(os.listdir(directory)) if os.path.isdir(directory) else 0
        print("%s: %d seeds" % (target, count))


if __name__ == "__main__":
    main()
