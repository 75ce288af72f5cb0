"""Dict input crossing the codecs: non-finite floats and exceptions that must
not be caught on the way."""

import pytest
from plyfold import Plyfold, PlyfoldError

BIG = 2**64  # beyond orjson's integers: the dict takes the json fallback


@pytest.mark.parametrize("value", [float("nan"), float("inf"), float("-inf")])
@pytest.mark.parametrize("neighbour", [1, BIG], ids=["fast-codec", "fallback-codec"])
def test_non_finite_floats_become_null_whatever_else_the_dict_holds(value, neighbour):
    given = {"a": value, "n": neighbour, "deep": {"list": [value, 1.5]}}
    assert Plyfold().flatten().execute(given) == {
        "a": None,
        "n": neighbour,
        "deep.list.0": None,
        "deep.list.1": 1.5,
    }


def test_non_finite_floats_in_a_batch_of_dicts():
    batch = [{"x": float("nan")}, {"x": float("-inf"), "big": BIG}, '{"x":1}']
    assert Plyfold().flatten().execute(batch) == [{"x": None}, {"x": None, "big": BIG}, '{"x":1}']
    assert Plyfold().normal().remove_nulls(True).execute(batch[1]) == {"big": BIG}


class Raising(dict):
    """A dict whose items() raises: json's encoder calls it, orjson does not."""

    def __init__(self, error):
        super().__init__(k=1)
        self.error = error

    def items(self):
        raise self.error


@pytest.mark.parametrize("error", [KeyboardInterrupt(), SystemExit(3), GeneratorExit()])
@pytest.mark.parametrize("shape", ["dict", "list"])
def test_interrupts_raised_while_a_dict_is_converted_propagate_unchanged(error, shape):
    # The big integer sends the document past orjson to json, which calls
    # items() on the nested mapping.
    document = {"big": BIG, "inner": Raising(error)}
    given = document if shape == "dict" else ["{}", document]
    with pytest.raises(type(error)) as caught:
        Plyfold().flatten().execute(given)
    assert caught.value is error


def test_ordinary_conversion_errors_are_still_wrapped():
    with pytest.raises(PlyfoldError, match="Failed to convert Python dict: ValueError: boom"):
        Plyfold().flatten().execute({"big": BIG, "inner": Raising(ValueError("boom"))})
