"""Bare number documents, which flatten and unflatten read whole as one JSON value."""

from decimal import Decimal, localcontext

import plyfold
import pytest
from hypothesis import given
from hypothesis import strategies as st

READ_WHOLE = ["flatten", "unflatten"]
TOO_BIG = (
    "Failed to process JSON string: [E001] JSON parsing failed: "
    "Number is bigger than the maximum value of its type"
)


def run(mode, text):
    return getattr(plyfold.Plyfold(), mode)().execute(text)


def half_units(count, nudge=0):
    """The exact decimal text of count * 2**-1075, plus nudge * 10**-1200: for
    odd counts and no nudge, the point halfway between two neighbouring
    subnormals (or smallest normals)."""
    with localcontext() as context:
        context.prec = 3000
        value = Decimal(count) * Decimal(2) ** -1075 + Decimal(nudge) * Decimal(10) ** -1200
        return f"{value:e}"


@pytest.mark.parametrize("mode", READ_WHOLE)
@pytest.mark.parametrize(
    "text",
    ["1e999", "-1e400", "1.7976931348623159e308", "1" + "0" * 400, " 2e308 "],
)
def test_number_beyond_double_range_is_e001(mode, text):
    with pytest.raises(plyfold.PlyfoldError) as raised:
        run(mode, text)
    assert str(raised.value).startswith(TOO_BIG)


# Below the normal range a number reads as its nearest double, ties to even:
# a subnormal, the smallest normal, or a zero that keeps its sign.
@pytest.mark.parametrize("mode", READ_WHOLE)
@pytest.mark.parametrize(
    "text",
    [
        "1e-400",
        "-1e-400",
        "5e-324",
        "-1.5e-320",
        "1.7976931348623158e308",
        half_units(1),  # tie between zero and the smallest subnormal
        half_units(1, nudge=1),  # just above it
        half_units(1, nudge=-1),  # just below it
        "-" + half_units(3),  # tie between one and two units
        half_units(2**53 - 1),  # tie that carries into the smallest normal
        half_units(2**53 + 3),  # tie among normals, in units of 2**-1073
        "0." + "0" * 330 + "1",
    ],
)
def test_tiny_number_reads_as_nearest_double(mode, text):
    assert run(mode, text) == repr(float(text))


@given(st.integers(1, 2**56), st.sampled_from([0, 1, -1]), st.booleans())
def test_numbers_near_ties_read_as_nearest_double(count, nudge, negative):
    text = ("-" if negative else "") + half_units(count, nudge)
    assert run("flatten", text) == repr(float(text))


@given(
    st.from_regex(r"[1-9][0-9]{0,24}", fullmatch=True),
    st.integers(-350, -290),
    st.booleans(),
)
def test_small_decimals_read_as_nearest_double(digits, exponent, negative):
    text = f"{'-' if negative else ''}{digits[0]}.{digits[1:] or '0'}e{exponent}"
    assert run("flatten", text) == repr(float(text))


# Numbers inside a document are copied as written, whatever their size.
@pytest.mark.parametrize(
    ("mode", "document", "expected"),
    [
        ("flatten", '{"a":1e999,"b":[-1e400,1e-400]}', '{"a":1e999,"b.0":-1e400,"b.1":1e-400}'),
        ("unflatten", '{"a.b":1e999,"a.c":1e-400}', '{"a":{"b":1e999,"c":1e-400}}'),
        ("normal", '{"a":[1e999]}', '{"a":[1e999]}'),
        ("normal", "1e999", "1e999"),
    ],
)
def test_numbers_in_documents_stay_as_written(mode, document, expected):
    assert run(mode, document) == expected
