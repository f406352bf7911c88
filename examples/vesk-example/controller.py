"""Example multi-agent controller for a vesk blackboard.

Two agents share one blackboard: the responder waits for a question and
answers it; the asker says hello, posts the question and waits for the reply.
Only the Python standard library is used: posts travel as compact JSON to
POST /write, the blackboard is polled with GET /len and GET /read/{i}, and
payloads are uploaded to POST /obj and fetched back through their locators.

    python controller.py config.yaml --addr localhost:8080
"""

import argparse
import base64
import json
import sys
import threading
import time
import urllib.request

POLL_SECONDS = 0.1


def read_config(path):
    """Reads the flat "key: value" lines of config.yaml."""
    config = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if line:
                key, _, value = line.partition(":")
                config[key.strip()] = value.strip()
    return config


class Agent:
    """One participant: a name, a blackboard address and a read position."""

    def __init__(self, name, addr):
        self.name = name
        self.base = f"http://{addr}"
        self.last_read = 0

    def _request(self, method, path, body=None, content_type=None):
        req = urllib.request.Request(self.base + path, data=body, method=method)
        if content_type:
            req.add_header("Content-Type", content_type)
        with urllib.request.urlopen(req, timeout=10) as reply:
            return reply.read()

    def length(self):
        return int(self._request("GET", "/len"))

    def read(self, index):
        return json.loads(self._request("GET", f"/read/{index}"))

    def upload(self, payload):
        """Stores bytes in the object store and gives their locator."""
        oid = self._request("POST", "/obj", payload).decode()
        return f"{self.base}/obj/{oid}".encode()

    def payload(self, field):
        """The bytes behind a post's payload field (base64 of a locator)."""
        if not field:
            return b""
        locator = base64.b64decode(field).decode()
        # Only follow locators into our own blackboard's object store.
        if not locator.startswith(self.base + "/obj/"):
            raise ValueError(f"unexpected locator {locator!r}")
        return self._request("GET", locator[len(self.base):])

    def write(self, tags, data=None, replying_to=None):
        post = {
            "index": 0,
            "source": self.name,
            "timestamp": 0,
            "replying_to": replying_to,
            "metadata": None,
            "data": base64.b64encode(self.upload(data)).decode() if data else None,
            "tags": tags,
            "encryption": "aes-gcm",
        }
        body = json.dumps(post, separators=(",", ":")).encode()
        self._request("POST", "/write", body, "application/json")

    def hello(self):
        """Starts reading from now on and announces the agent."""
        self.last_read = self.length()
        self.write(["hello"])

    def goodbye(self):
        self.write(["goodbye"])

    def wait_for(self, tag, deadline):
        """The first new post carrying `tag`, or None at the deadline."""
        while time.monotonic() < deadline:
            for index in range(self.last_read, self.length()):
                post = self.read(index)
                self.last_read = index + 1
                if tag in (post.get("tags") or []):
                    return post
            time.sleep(POLL_SECONDS)
        return None


def respond(agent, answer, deadline):
    question = agent.wait_for("question", deadline)
    if question is None:
        return
    print(f"{agent.name}: heard {agent.payload(question['data']).decode()!r}", flush=True)
    agent.write(["example", "answer"], answer.encode(), [question["index"]])
    agent.goodbye()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("config", help="settings file (config.yaml)")
    parser.add_argument("--addr", default="localhost:8080", help="blackboard host:port")
    args = parser.parse_args()
    config = read_config(args.config)
    deadline = time.monotonic() + float(config.get("timeout-seconds", "10"))

    responder = Agent(config["responder"], args.addr)
    asker = Agent(config["asker"], args.addr)
    responder.hello()
    asker.hello()
    worker = threading.Thread(
        target=respond, args=(responder, config["answer"], deadline), daemon=True)
    worker.start()

    asker.write(["example", "question"], config["question"].encode())
    reply = asker.wait_for("answer", deadline)
    if reply is None:
        print(f"{asker.name}: no answer before the deadline", file=sys.stderr)
        return 1
    replying_to = reply.get("replying_to") or []
    if not replying_to or asker.read(replying_to[0])["source"] != asker.name:
        print(f"{asker.name}: the answer replies to someone else's post", file=sys.stderr)
        return 1
    print(f"{asker.name}: got {asker.payload(reply['data']).decode()!r}", flush=True)
    asker.goodbye()
    worker.join()
    return 0


if __name__ == "__main__":
    sys.exit(main())
