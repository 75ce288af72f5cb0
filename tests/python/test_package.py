"""The package around the compiled module: what `import plyfold` shows is what
the single-module layout showed, and what it wrote still loads."""

import pickle

import plyfold
from plyfold import JsonOutput, Plyfold, PlyfoldError

CONFIG = Plyfold().flatten().separator("_").remove_nulls(True).to_config_json().encode()
# pickle.dumps(Plyfold().flatten().separator("_").remove_nulls(True), protocol=2) as the
# single-module layout wrote it: the class is found as plyfold.Plyfold.
OLD_PICKLE = (
    b"\x80\x02c__builtin__\ngetattr\nq\x00cplyfold\nPlyfold\nq\x01X\x10\x00\x00\x00"
    b"from_config_jsonq\x02\x86q\x03Rq\x04X"
    + len(CONFIG).to_bytes(4, "little")
    + CONFIG
    + b"q\x05\x85q\x06Rq\x07."
)


def test_the_public_names_are_those_of_the_compiled_module():
    # (test_module.py checks the names and texts themselves.)
    compiled = plyfold._plyfold
    for name in plyfold.__all__:
        assert getattr(plyfold, name) is getattr(compiled, name)
    assert plyfold.__doc__ == compiled.__doc__
    for public in (Plyfold, JsonOutput, PlyfoldError):
        assert public.__module__ == "plyfold"


def test_pickles_of_the_single_module_layout_still_load():
    loaded = pickle.loads(OLD_PICKLE)
    assert type(loaded) is Plyfold
    assert loaded.to_config_json().encode() == CONFIG
    # And what this layout writes names the same class.
    assert b"cplyfold\nPlyfold\n" in pickle.dumps(loaded, protocol=2)
