"""Example multi-agent controller for a vesk blackboard.

Two agents share one blackboard: the responder waits for a question and
answers it; the asker says hello, posts the question and waits for the reply.

    python controller.py config.yaml --addr localhost:8080
"""

import argparse
import sys
import threading

import vesk


def read_config(path):
    """Reads the flat "key: value" lines of config.yaml."""
    config = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            key, _, value = line.split("#", 1)[0].partition(":")
            if key.strip():
                config[key.strip()] = value.strip()
    return config


def respond(agent, answer, timeout):
    question = agent.listen_for("question", timeout=timeout)
    print(f"{agent.name}: heard {question.get_data().decode()!r}", flush=True)
    agent.post(answer, tags=["example", "answer"], replying_to=[question.index])
    agent.goodbye()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("config", help="settings file (config.yaml)")
    parser.add_argument("--addr", default="localhost:8080", help="blackboard host:port")
    args = parser.parse_args()
    config = read_config(args.config)
    timeout = float(config.get("timeout-seconds", "10"))

    responder = vesk.Agent(config["responder"], args.addr)
    asker = vesk.Agent(config["asker"], args.addr)
    responder.hello()
    asker.hello()
    worker = threading.Thread(target=respond, args=(responder, config["answer"], timeout))
    worker.start()

    question = asker.post(config["question"], tags=["example", "question"])
    try:
        reply = asker.listen_for("answer", timeout=timeout)
    except vesk.Timeout:
        print(f"{asker.name}: no answer before the deadline", file=sys.stderr)
        return 1
    if asker.blackboard.read(reply.replying_to[0]).data != question.data:
        print(f"{asker.name}: the answer replies to someone else's post", file=sys.stderr)
        return 1
    print(f"{asker.name}: got {reply.get_data().decode()!r}", flush=True)
    asker.goodbye()
    worker.join()
    return 0


if __name__ == "__main__":
    sys.exit(main())
