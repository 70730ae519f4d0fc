"""A strict reader of the Prometheus text exposition format (version 0.0.4), for the tests: every
line a HELP, a TYPE or a sample; names and label names by the format's grammar; label values with
only the escapes \\\\, \\" and \\n; one TYPE per family, before its samples; samples of a family
together; values as the format writes floats. It raises ValueError naming the line on any fault."""
import re

NAME = re.compile(r"[a-zA-Z_:][a-zA-Z0-9_:]*")
LABEL_NAME = re.compile(r"[a-zA-Z_][a-zA-Z0-9_]*")
VALUE = re.compile(r"^(?:[+-]?(?:\d+(?:\.\d*)?|\.\d+)(?:[eE][+-]?\d+)?|[+-]?Inf|NaN)$")
TYPES = {"counter", "gauge", "histogram", "summary", "untyped"}


def _labels(text, pos, where):
    labels = {}
    if pos >= len(text) or text[pos] != "{":
        return labels, pos
    pos += 1
    while True:
        if text[pos] == "}":
            return labels, pos + 1
        m = LABEL_NAME.match(text, pos)
        if not m:
            raise ValueError(f"{where}: bad label name")
        name = m.group(0)
        pos = m.end()
        if text[pos:pos + 2] != '="':
            raise ValueError(f"{where}: label {name} without =\"")
        pos += 2
        value = []
        while True:
            if pos >= len(text):
                raise ValueError(f"{where}: label value not closed")
            c = text[pos]
            if c == "\\":
                nxt = text[pos + 1:pos + 2]
                if nxt not in ("\\", '"', "n"):
                    raise ValueError(f"{where}: bad escape \\{nxt}")
                value.append({"\\": "\\", '"': '"', "n": "\n"}[nxt])
                pos += 2
            elif c == '"':
                pos += 1
                break
            elif c == "\n":
                raise ValueError(f"{where}: newline in a label value")
            else:
                value.append(c)
                pos += 1
        if name in labels:
            raise ValueError(f"{where}: label {name} twice")
        labels[name] = "".join(value)
        if text[pos] == ",":
            pos += 1
        elif text[pos] != "}":
            raise ValueError(f"{where}: expected , or }} after a label")


def parse(text):
    """Returns {family: {"type": ..., "help": ..., "samples": [(labels dict, float)]}}."""
    if text and not text.endswith("\n"):
        raise ValueError("the text does not end with a newline")
    families = {}
    done = set()
    current = None
    for number, line in enumerate(text.split("\n")[:-1], 1):
        where = f"line {number} ({line!r})"
        if line.startswith("#"):
            parts = line.split(" ", 3)
            if len(parts) >= 3 and parts[1] in ("HELP", "TYPE"):
                if not NAME.fullmatch(parts[2]):
                    raise ValueError(f"{where}: bad metric name")
                fam = families.setdefault(parts[2], {"type": None, "help": None, "samples": []})
                if parts[1] == "TYPE":
                    if fam["type"] is not None or fam["samples"]:
                        raise ValueError(f"{where}: TYPE twice or after samples")
                    if len(parts) != 4 or parts[3] not in TYPES:
                        raise ValueError(f"{where}: bad type")
                    fam["type"] = parts[3]
                else:
                    if fam["help"] is not None:
                        raise ValueError(f"{where}: HELP twice")
                    doc = parts[3] if len(parts) == 4 else ""
                    if re.search(r"\\[^\\n]|\\$", doc):
                        raise ValueError(f"{where}: bad escape in HELP")
                    fam["help"] = doc
            continue  # other comments are allowed
        if not line.strip():
            raise ValueError(f"{where}: empty line")
        m = NAME.match(line)
        if not m:
            raise ValueError(f"{where}: bad metric name")
        name = m.group(0)
        labels, pos = _labels(line, m.end(), where)
        rest = line[pos:]
        if not rest.startswith(" "):
            raise ValueError(f"{where}: no space before the value")
        fields = rest[1:].split(" ")
        if len(fields) not in (1, 2) or not VALUE.match(fields[0]):
            raise ValueError(f"{where}: bad value")
        if len(fields) == 2 and not re.fullmatch(r"-?\d+", fields[1]):
            raise ValueError(f"{where}: bad time stamp")
        if name != current:
            if name in done:
                raise ValueError(f"{where}: samples of {name} not together")
            if current:
                done.add(current)
            current = name
        fam = families.setdefault(name, {"type": None, "help": None, "samples": []})
        if any(l == labels for l, _ in fam["samples"]):
            raise ValueError(f"{where}: the same series twice")
        value = float(fields[0].replace("Inf", "inf").replace("NaN", "nan"))
        if fam["type"] == "counter" and value < 0:
            raise ValueError(f"{where}: a negative counter")
        fam["samples"].append((labels, value))
    return families
