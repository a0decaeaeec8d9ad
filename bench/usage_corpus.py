#!/usr/bin/env python3
"""Writes a synthetic, seeded store of agent transcripts under a HOME folder, for the token
statistics benchmark and the test that holds the fast reading to the plain one.

  usage_corpus.py HOME [--seed N] [--scale F]   a Claude Code projects tree and a Codex sessions tree
  usage_corpus.py HOME --live-mb N [--seed N]   one Claude Code transcript of about N MB

At scale 1 the Claude tree is about 500 MB in 1,085 JSON-lines files over 40 projects and some
400 days: mostly small lines, some tool results of 0.1 to 1 MB, assistant replies written on
several lines with the same message id and request id, several models, a few broken lines (cut
short, not UTF-8, not JSON, blank) and lines without a timestamp; the Codex tree is about 100 MB.
The same seed and scale always write the same bytes and modification times.
"""
import argparse
import datetime
import json
import os
import random

EPOCH_END = datetime.datetime(2026, 3, 1, tzinfo=datetime.timezone.utc)
DAYS = 400
CLAUDE_MODELS = [
    "claude-opus-4-1-20250805",
    "claude-sonnet-4-5-20250929",
    "claude-sonnet-4-5-20250929",
    "claude-haiku-4-5-20251001",
    "claude-opus-4-6",
    "claude-3-5-sonnet-20241022",
]
CODEX_MODELS = ["gpt-5.4", "gpt-5.5", "gpt-5-mini", "gpt-5.1-codex", "o4-mini"]
WORDS = ("the a of to in fix test build parser thread cache file line read write merge sum day month "
         "project session token cost model 模型 统计 缓存 文件 ünïcode émoji 🚀 json value error path").split()


def stamp(t):
    return t.strftime("%Y-%m-%dT%H:%M:%S.") + f"{t.microsecond // 1000:03d}Z"


def words(rng, n):
    return " ".join(rng.choice(WORDS) for _ in range(n))


class Blob:
    """A large random text sliced for tool results, so big lines cost no per-character work."""

    def __init__(self, rng, size=1 << 20):
        chunk = words(rng, 4000) + "\n\t\"quoted\" \\ back\\slash\n"
        self.text = (chunk * (size // len(chunk) + 2))[:size * 2]
        self.rng = rng

    def take(self, n):
        start = self.rng.randrange(0, len(self.text) - n)
        return self.text[start:start + n]


def usage(rng, big):
    return {
        "input_tokens": rng.randrange(1, 40) if not big else rng.randrange(1000, 30000),
        "cache_creation_input_tokens": rng.randrange(0, 20000),
        "cache_read_input_tokens": rng.randrange(0, 200000),
        "output_tokens": rng.randrange(1, 4000),
        "service_tier": "standard",
    }


def claude_session(rng, blob, project_path, session_id, start, turns, big_results):
    """The lines of one session and the time of its last line."""
    lines = []
    t = start
    model = rng.choice(CLAUDE_MODELS)
    cwd = "/" + project_path.strip("-").replace("-", "/")
    base = {"cwd": cwd, "sessionId": session_id, "version": "2.0.14", "gitBranch": "main"}
    parent = None

    def emit(record, timestamp=True):
        nonlocal parent, t
        t += datetime.timedelta(seconds=rng.randrange(1, 240))
        uid = f"{rng.getrandbits(64):016x}-{rng.getrandbits(32):08x}"
        full = {"parentUuid": parent, "isSidechain": False, "userType": "external", **base, **record, "uuid": uid}
        if timestamp:
            full["timestamp"] = stamp(t)
        parent = uid
        lines.append(json.dumps(full, ensure_ascii=rng.random() < 0.5))

    for turn in range(turns):
        emit({"type": "user", "message": {"role": "user", "content": words(rng, rng.randrange(5, 60))}})
        for step in range(rng.randrange(1, 4)):
            msg_id = f"msg_{rng.getrandbits(80):020x}"
            req_id = f"req_{rng.getrandbits(80):020x}"
            if rng.random() < 0.1:
                model = rng.choice(CLAUDE_MODELS)
            u = usage(rng, step == 0)
            parts = [{"type": "thinking", "thinking": words(rng, 40), "signature": "sig" * 20},
                     {"type": "text", "text": words(rng, rng.randrange(10, 120))},
                     {"type": "tool_use", "id": f"toolu_{rng.getrandbits(64):x}", "name": "Bash",
                      "input": {"command": "ls -la", "description": words(rng, 5)}}]
            # Claude Code writes one reply as several lines that repeat its id, request and usage.
            for part in parts[: rng.randrange(1, 4)]:
                record = {"type": "assistant", "requestId": req_id,
                          "message": {"id": msg_id, "type": "message", "role": "assistant", "model": model,
                                      "content": [part], "stop_reason": None, "usage": u}}
                emit(record, timestamp=rng.random() > 0.01)
            size = rng.randrange(100_000, 1_000_000) if big_results and rng.random() < big_results else rng.randrange(50, 4000)
            emit({"type": "user", "message": {"role": "user", "content": [
                {"tool_use_id": f"toolu_{rng.getrandbits(64):x}", "type": "tool_result", "content": blob.take(size),
                 "is_error": False}]}, "toolUseResult": {"stdout": "", "stderr": "", "interrupted": False}})
        if rng.random() < 0.05:
            emit({"type": "summary", "summary": words(rng, 8), "leafUuid": parent})
        if rng.random() < 0.1:
            emit({"type": "system", "subtype": "compact_boundary", "content": "Conversation compacted"})
    return lines, t


def broken_lines(rng):
    choices = [
        lambda: '{"type":"assistant","message":{"id":"msg_cut","usage":{"input_tokens":5',  # cut short
        lambda: '{"type":"user","message":{"content":"bad \xff\xfe bytes"}}',  # not UTF-8
        lambda: "not json at all",
        lambda: "",
        lambda: '{"type": "assistant", "message": {"usage": {"input_tokens": 1e400}}}',
    ]
    return rng.choice(choices)()


def write_lines(path, lines, mtime):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as out:
        for line in lines:
            data = line.encode("utf-8", "surrogateescape") if "\xff" not in line else line.encode("latin-1", "replace")
            out.write(data + b"\n")
    os.utime(path, (mtime, mtime))


def claude_tree(home, rng, scale):
    blob = Blob(rng)
    projects_dir = os.path.join(home, ".claude", "projects")
    files = max(12, round(1085 * scale))
    projects = [f"-home-dev-work-{words(rng, 1).encode('ascii', 'ignore').decode() or 'x'}-{i}" for i in range(40)]
    # Turns per session vary a lot: a few sessions are long, most are short.
    for n in range(files):
        project = projects[min(len(projects) - 1, int(rng.paretovariate(1.2)) - 1) if rng.random() < 0.5 else rng.randrange(len(projects))]
        session_id = f"{rng.getrandbits(32):08x}-{rng.getrandbits(16):04x}-4{rng.getrandbits(12):03x}-a{rng.getrandbits(12):03x}-{rng.getrandbits(48):012x}"
        start = EPOCH_END - datetime.timedelta(days=rng.randrange(DAYS), seconds=rng.randrange(86400))
        turns = max(1, min(120, int(rng.lognormvariate(2.0, 0.9))))
        lines, last = claude_session(rng, blob, project, session_id, start, turns, 0.024)
        for _ in range(rng.randrange(0, 3) if rng.random() < 0.2 else 0):
            lines.insert(rng.randrange(len(lines) + 1), broken_lines(rng))
        write_lines(os.path.join(projects_dir, project, session_id + ".jsonl"), lines, last.timestamp())


def codex_tree(home, rng, scale):
    blob = Blob(rng, 1 << 18)
    files = max(6, round(300 * scale))
    for n in range(files):
        start = EPOCH_END - datetime.timedelta(days=rng.randrange(DAYS), seconds=rng.randrange(86400))
        sid = f"{rng.getrandbits(32):08x}-{rng.getrandbits(16):04x}-7{rng.getrandbits(12):03x}-8{rng.getrandbits(12):03x}-{rng.getrandbits(48):012x}"
        t = start
        cwd = f"/home/dev/work/{rng.choice(['app', 'api', 'site', 'tools', 'infra'])}"
        lines = [json.dumps({"timestamp": stamp(t), "type": "session_meta",
                             "payload": {"id": sid, "timestamp": stamp(t), "cwd": cwd, "originator": "codex_cli_rs",
                                         "cli_version": "0.46.0", "instructions": words(rng, 200)}})]
        model = rng.choice(CODEX_MODELS)
        total_in = total_out = 0
        for turn in range(max(1, int(rng.lognormvariate(2.3, 0.8)))):
            t += datetime.timedelta(seconds=rng.randrange(5, 600))
            if rng.random() < 0.15:
                model = rng.choice(CODEX_MODELS)
            lines.append(json.dumps({"timestamp": stamp(t), "type": "turn_context",
                                     "payload": {"cwd": cwd, "approval_policy": "on-request", "model": model,
                                                 "summary": "auto"}}))
            lines.append(json.dumps({"timestamp": stamp(t), "type": "response_item",
                                     "payload": {"type": "message", "role": "user",
                                                 "content": [{"type": "input_text", "text": words(rng, 30)}]}}))
            for call in range(rng.randrange(1, 5)):
                t += datetime.timedelta(seconds=rng.randrange(1, 60))
                lines.append(json.dumps({"timestamp": stamp(t), "type": "response_item",
                                         "payload": {"type": "function_call_output", "call_id": f"call_{call}",
                                                     "output": blob.take(rng.randrange(100, 16_000))}}))
                last = {"input_tokens": rng.randrange(2000, 400_000), "cached_input_tokens": rng.randrange(0, 300_000),
                        "output_tokens": rng.randrange(10, 5000), "reasoning_output_tokens": 0, "total_tokens": 0}
                if rng.random() < 0.05:
                    last["input_tokens"] = last["output_tokens"] = 0
                total_in += last["input_tokens"]
                total_out += last["output_tokens"]
                info = None if rng.random() < 0.05 else {
                    "total_token_usage": {"input_tokens": total_in, "output_tokens": total_out},
                    "last_token_usage": last, "model_context_window": 272000}
                record = {"timestamp": stamp(t), "type": "event_msg",
                          "payload": {"type": "token_count", "info": info, "rate_limits": None}}
                if rng.random() < 0.01:
                    del record["timestamp"]
                lines.append(json.dumps(record))
        folder = os.path.join(home, ".codex", "sessions", f"{start:%Y}", f"{start:%m}", f"{start:%d}")
        write_lines(os.path.join(folder, f"rollout-{start:%Y-%m-%dT%H-%M-%S}-{sid}.jsonl"), lines, t.timestamp())


def live_transcript(home, rng, megabytes):
    blob = Blob(rng)
    lines, size, turns = [], 0, 0
    start = EPOCH_END - datetime.timedelta(days=3)
    while size < megabytes * 1_000_000:
        chunk, start = claude_session(rng, blob, "-home-dev-live", "live-session", start, 20, 0.05)
        lines += chunk
        size += sum(len(line) + 1 for line in chunk)
        turns += 20
    write_lines(os.path.join(home, ".claude", "projects", "-home-dev-live", "live-session.jsonl"), lines,
                start.timestamp())


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("home")
    parser.add_argument("--seed", type=int, default=54)
    parser.add_argument("--scale", type=float, default=1.0)
    parser.add_argument("--live-mb", type=int, default=0)
    args = parser.parse_args()
    rng = random.Random(args.seed)
    if args.live_mb:
        live_transcript(args.home, rng, args.live_mb)
        return
    claude_tree(args.home, rng, args.scale)
    codex_tree(args.home, random.Random(args.seed + 1), args.scale)


if __name__ == "__main__":
    main()
