"""A plain model of the rule that gives each wide-table column one type,
read from json.loads of the rows alone: the reference the Arrow export and
every wide-table path are held to."""

import json
import math
from decimal import Decimal

import pyarrow as pa

MAX_LIST_DEPTH = 32
INTEGER_CLASSES = {"int", "uint", "bigint", "hugeint"}
NUMBER_CLASSES = INTEGER_CLASSES | {"float", "hugefloat"}


def value_class(value):
    """The class of a value that is not a list the column's type is made of."""
    if isinstance(value, bool):
        return "bool"
    if isinstance(value, int):
        if -(2**63) <= value < 2**63:
            return "int"
        if 0 <= value < 2**64:
            return "uint"
        return "bigint" if len(str(abs(value))) <= 38 else "hugeint"
    if isinstance(value, float):
        return "hugefloat" if math.isinf(value) else "float"
    if isinstance(value, str):
        return "lone" if any(0xD800 <= ord(c) <= 0xDFFF for c in value) else "string"
    return "container"  # an object, or a list below the depth limit


def leaf_rule(values):
    """The type of the bottom values of a column, read as the rule is written."""
    classes = {value_class(v) for v in values}
    ints = [v for v in values if value_class(v) == "int"]
    if not classes:
        return "null"
    if classes == {"bool"}:
        return "bool"
    if classes <= INTEGER_CLASSES:
        if "hugeint" in classes:
            return "text"
        if classes <= {"int", "uint"} and all(v >= 0 for v in ints) and "uint" in classes:
            return "uint64"
        return "int64" if classes == {"int"} else "decimal"
    if classes <= NUMBER_CLASSES:
        if "hugefloat" in classes:
            return "json"
        exact = all(abs(v) <= 2**53 for v in ints)
        return "float64" if classes <= {"int", "float"} and exact else "text"
    if classes <= {"string"}:
        return "utf8"
    if classes <= {"string", "lone"} or classes == {"container"} or "lone" in classes:
        return "json"
    return "text"


def column_model(values):
    """(list depth, leaf type) of a column's values (None for null or missing)."""
    bare = [[] for _ in range(MAX_LIST_DEPTH + 1)]
    has_list = [False] * MAX_LIST_DEPTH
    pending = [(v, 0) for v in values]
    while pending:
        value, level = pending.pop()
        if value is None:
            continue
        if isinstance(value, list) and level < MAX_LIST_DEPTH:
            has_list[level] = True
            pending.extend((item, level + 1) for item in value)
        else:
            bare[level].append(value)
    depth = 0
    while depth < MAX_LIST_DEPTH and has_list[depth]:
        depth += 1
    # Bare values above the leaf become lists of one value down to it.
    return depth, leaf_rule([v for level in range(depth + 1) for v in bare[level]])


LEAF_TYPES = {
    "null": pa.null(),
    "bool": pa.bool_(),
    "int64": pa.int64(),
    "uint64": pa.uint64(),
    "decimal": pa.decimal128(38, 0),
    "float64": pa.float64(),
    "utf8": pa.string(),
    "text": pa.string(),
    "json": pa.json_(),
}


def arrow_type(depth, leaf):
    result = LEAF_TYPES[leaf]
    for _ in range(depth):
        result = pa.list_(result)
    return result


def json_double(value):
    """A float's shortest round-trip digits, positional for exponents -5..15."""
    if value == 0:
        return "-0.0" if math.copysign(1, value) < 0 else "0.0"
    sign, digits, exponent = Decimal(repr(value)).normalize().as_tuple()
    digits = "".join(map(str, digits))
    scientific = len(digits) - 1 + exponent
    prefix = "-" if sign else ""
    if -5 <= scientific <= 15:
        if scientific < 0:
            return prefix + "0." + "0" * (-scientific - 1) + digits
        if scientific <= len(digits) - 2:
            return prefix + digits[: scientific + 1] + "." + digits[scientific + 1 :]
        return prefix + digits + "0" * (scientific - len(digits) + 1) + ".0"
    mantissa = digits[0] + ("." + digits[1:] if len(digits) > 1 else "")
    return prefix + mantissa + "e" + ("-" if scientific < 0 else "+") + str(abs(scientific))


def text_of(value):
    if isinstance(value, bool):
        return str(value)
    if isinstance(value, float) and not math.isinf(value):
        return json_double(value)
    if isinstance(value, (int, str)):
        return str(value)
    return None  # read back as JSON instead


def same_json(value, text):
    return isinstance(text, str) and json.dumps(json.loads(text)) == json.dumps(value)


def leaf_agrees(value, got, leaf):
    if leaf in ("bool", "int64", "uint64", "utf8"):
        return type(got) is type(value) and got == value
    if leaf == "decimal":
        return isinstance(got, Decimal) and got == Decimal(value)
    if leaf == "float64":
        return isinstance(got, float) and got.hex() == float(value).hex()
    if leaf == "json":
        return same_json(value, got)
    expected = text_of(value)
    return same_json(value, got) if expected is None else got == expected


def agrees(value, got, level, depth, leaf):
    if value is None:
        return got is None
    if level < depth:
        items = value if isinstance(value, list) else [value]
        return (
            isinstance(got, list)
            and len(got) == len(items)
            and all(agrees(v, g, level + 1, depth, leaf) for v, g in zip(items, got, strict=True))
        )
    return leaf_agrees(value, got, leaf)


def model_of(texts):
    """{name: (depth, leaf, values)} in the order the keys are first met."""
    rows = [json.loads(text) for text in texts]
    names = list(dict.fromkeys(key for row in rows for key in row))
    columns = {}
    for name in names:
        values = [row.get(name) for row in rows]
        columns[name] = (*column_model(values), values)
    return columns
