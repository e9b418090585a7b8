"""tarnwell-bridge as a test's page: calls by id, events in order of arrival, every line numbered so
that a test can tell what came after what. The command may be prefixed (a namespace, a private
mount) and the driver's own arguments follow the binary."""
import json
import subprocess
import threading
import time


class Bridge:
    def __init__(self, binary, args=(), prefix=(), env=None):
        self.proc = subprocess.Popen([*prefix, binary, *args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True, env=env, bufsize=1)
        self.results, self.events, self.stderr = {}, [], []
        self.order = {}  # id -> the number of its answer line
        self.seq = 0
        self.cv = threading.Condition()
        self.next_id = 0
        threading.Thread(target=self._read, daemon=True).start()
        threading.Thread(target=self._read_err, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            try:
                msg = json.loads(line)
            except ValueError:
                continue
            with self.cv:
                self.seq += 1
                if "id" in msg:
                    self.results[msg["id"]] = msg
                    self.order[msg["id"]] = self.seq
                elif "event" in msg:
                    self.events.append((self.seq, time.monotonic(), msg["event"], msg["data"]))
                self.cv.notify_all()

    def _read_err(self):
        for line in self.proc.stderr:
            with self.cv:
                self.stderr.append(line.rstrip("\n"))

    def start(self, method, *args):
        with self.cv:
            self.next_id += 1
            i = self.next_id
        self.proc.stdin.write(json.dumps({"id": i, "method": method, "args": list(args)}) + "\n")
        self.proc.stdin.flush()
        return i

    def emit(self, name, *data):
        """An event the page emits (the answer to a local server's request, say)."""
        self.proc.stdin.write(json.dumps({"emit": name, "data": list(data)}) + "\n")
        self.proc.stdin.flush()

    def wait_event(self, name, timeout=30):
        """The data of the first event of that name, waiting for it; None when none came."""
        with self.cv:
            self.cv.wait_for(lambda: any(n == name for (_, _, n, _) in self.events), timeout)
            return next((d for (_, _, n, d) in self.events if n == name), None)

    def wait(self, i, timeout=60):
        with self.cv:
            self.cv.wait_for(lambda: i in self.results, timeout)
            msg = self.results.get(i, {"error": "no answer"})
        return msg["result"] if "result" in msg else {"error": msg.get("error")}

    def call(self, method, *args, timeout=60):
        return self.wait(self.start(method, *args), timeout)

    def named(self, name, after_seq=0):
        """The data of the events of that name, from lines after the given number."""
        with self.cv:
            return [d for (seq, _, n, d) in self.events if n == name and seq > after_seq]

    def answered_at(self, i):
        with self.cv:
            return self.order.get(i, 0)

    def all_text(self):
        with self.cv:
            return json.dumps([e[2:] for e in self.events]) + "\n".join(self.stderr)

    def kill(self):
        self.proc.kill()
        self.proc.wait()

    def close(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
