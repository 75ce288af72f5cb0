"""Every part of the API as typed code: `make test` checks this file with
`mypy --strict` against the package's stubs, and runs it."""

import pickle
from typing import Any

import plyfold
from plyfold import JsonOutput, Plyfold, PlyfoldError


def configured() -> Plyfold:
    # Builders return the object itself, so chains keep their type.
    return (
        Plyfold()
        .flatten()
        .separator(".")
        .lowercase_keys(True)
        .remove_empty_strings(False)
        .remove_nulls(True)
        .remove_empty_objects(True)
        .remove_empty_arrays(True)
        .key_replacement("r'^user\\.'", "u.")
        .value_replacement("N/A", "")
        .exclude_key("password")
        .exclude_value("r'^secret-'")
        .handle_key_collision(True)
        .auto_convert_types(False)
        .convert_dates(True, normalize_to_utc=True, assume_utc_for_naive=None)
        .convert_nulls(True, extra_tokens=["missing"])
        .convert_booleans(True, extra_true_tokens=("si",), extra_false_tokens=None)
        .convert_numbers(
            True, currency=True, percent=None, basis_points=False, suffixes=True,
            fractions=True, radix=False,
        )
        .parallel_threshold(100)
        .num_threads(None)
        .nested_parallel_threshold(100)
        .max_array_index(1000)
    )


def main() -> None:
    flat = configured()
    text: str = flat.execute('{"user": {"Name": "ann", "tags": ["a", "b"]}}')
    document: dict[str, Any] = flat.execute({"user": {"Name": "bo"}})
    texts: list[str] = flat.execute(['{"a": {"b": 1}}'])
    documents: list[dict[str, Any]] = flat.execute([{"a": {"b": 1}}])
    mixed: list[str | dict[str, Any]] = flat.execute(['{"a": 1}', {"b": 2}])
    print(text, document, texts, documents, mixed)

    output: JsonOutput = flat.execute_to_output(['{"a": {"b": 1}}', {"c": [1]}])
    if output.is_multiple:
        print(output.get_multiple())
    single = Plyfold().flatten().execute_to_output('{"a": {"b": 1}}')
    if single.is_single:
        print(single.get_single(), single.to_python(), single == single)

    nested: str = Plyfold().unflatten().execute('{"a.b": 1}')
    cleaned: dict[str, Any] = Plyfold().normal().remove_nulls(True).execute({"a": None, "b": 1})
    print(nested, cleaned)

    config: str = flat.to_config_json()
    again: Plyfold = Plyfold.from_config_json(config)
    copied: Plyfold = pickle.loads(pickle.dumps(again))
    print(copied.to_config_json() == config)

    try:
        Plyfold().execute("{}")
    except PlyfoldError as error:
        print("no mode:", error)

    try:
        table: Any = Plyfold().flatten().execute(
            [{"a": {"b": 1}}, {"a": {"c": "x"}}], normalise=True, target="pyarrow"
        )
        print(table)
    except PlyfoldError as error:  # pyarrow not installed
        print(error)

    print(plyfold.__version__, plyfold.__author__, plyfold.__description__, plyfold.__all__)


if __name__ == "__main__":
    main()
