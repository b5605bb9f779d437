"""`DocumentError` and `check`: a refused run document as data."""

from __future__ import annotations

import json
from typing import Any

import _ostrel


class DocumentError(ValueError):
    """A run document the engine refuses, with the engine's text as its message.

    `path` is where in the document (for example "phases[0].proxies[0].faults[1]"), `message`
    what is wrong and `hint` how to fix it, each None where the engine gives none; `line` and
    `column` place a reader's error in the JSON text.
    """

    def __init__(
        self,
        text: str,
        *,
        path: str | None = None,
        message: str | None = None,
        hint: str | None = None,
        line: int | None = None,
        column: int | None = None,
    ) -> None:
        super().__init__(text)
        self.path = path
        self.message = text if message is None else message
        self.hint = hint
        self.line = line
        self.column = column

    @classmethod
    def from_native(cls, error: ValueError, document: Any = None) -> DocumentError:
        """The native refusal's fields; for a document given as a value rather than as text,
        a reader's error also gets the path of the place inside that value."""
        path = getattr(error, "path", None)
        line = getattr(error, "line", None)
        column = getattr(error, "column", None)
        if path is None and line == 1 and column is not None and not isinstance(document, str):
            path = path_at(document, column, getattr(error, "message", None))
        return cls(
            str(error),
            path=path,
            message=getattr(error, "message", None),
            hint=getattr(error, "hint", None),
            line=line,
            column=column,
        )


Step = str | int
"""A key of an object or an index of an array, on the way from the document to a value."""


def path_text(steps: tuple[Step, ...]) -> str:
    """("phases", 0, "faults", 1) as "phases[0].faults[1]", as the engine writes paths."""
    text = ""
    for step in steps:
        text += f"[{step}]" if isinstance(step, int) else (f".{step}" if text else step)
    return text


def steps_at(document: Any, column: int) -> tuple[Step, ...] | None:
    """The steps to the innermost value of `document` that the reader had read up to when it
    stopped `column` characters into `json.dumps(document)`, the one-line text the engine was
    given for it; None when the text cannot be retraced."""
    spans: list[tuple[int, int, tuple[Step, ...]]] = []

    def encode(value: Any, at: int, steps: tuple[Step, ...]) -> str:
        if isinstance(value, dict):
            parts = []
            offset = at + 1
            for key, item in value.items():
                head = json.dumps(key) + ": "
                inner = encode(item, offset + len(head), (*steps, str(key)))
                parts.append(head + inner)
                offset += len(head) + len(inner) + 2
            text = "{" + ", ".join(parts) + "}"
        elif isinstance(value, (list, tuple)):
            parts = []
            offset = at + 1
            for index, item in enumerate(value):
                inner = encode(item, offset, (*steps, index))
                parts.append(inner)
                offset += len(inner) + 2
            text = "[" + ", ".join(parts) + "]"
        else:
            text = json.dumps(value)
        spans.append((at, at + len(text), steps))
        return text

    try:
        if encode(document, 0, ()) != json.dumps(document):
            return None
    except (TypeError, ValueError):
        return None
    # The reader stops just past what it refused: the innermost value that ends at or after
    # that point and began before it.
    found = [span for span in spans if span[0] < column <= span[1]]
    if not found:
        return None
    return max(found, key=lambda span: (span[0], -span[1]))[2]


def _replaced(value: Any, steps: tuple[Step, ...], new: Any) -> Any:
    """A copy of `value` with the value at `steps` replaced by `new`."""
    if not steps:
        return new
    head, rest = steps[0], steps[1:]
    if isinstance(value, dict):
        return {**value, head: _replaced(value[head], rest, new)}
    copy = list(value)
    copy[head] = _replaced(copy[head], rest, new)  # type: ignore[index]
    return copy


def _culprit(document: Any, steps: tuple[Step, ...], message: str) -> tuple[Step, ...]:
    """The reader reads a list's elements (faults, whose tag may come last) before it judges
    them, so it stops past the whole list: the element that alone gives the same refusal."""
    value: Any = document
    for step in steps:
        value = value[step]
    if not isinstance(value, (list, tuple)) or len(value) < 2:
        return steps
    for index, element in enumerate(value):
        try:
            _ostrel.Engine(json.dumps(_replaced(document, steps, [element])))
        except ValueError as error:
            if getattr(error, "message", None) == message:
                return (*steps, index)
    return steps


def path_at(document: Any, column: int, message: str | None = None) -> str | None:
    """The path ("phases[0].proxies[0].faults[1]") inside `document` of a reader's refusal at
    `column` of its one-line JSON text; None for the document as a whole or when unknown."""
    steps = steps_at(document, column)
    if steps is None:
        return None
    if message is not None:
        steps = _culprit(document, steps, message)
    return path_text(steps) or None


def native_engine(text: str, event_capacity: int | None, document: Any) -> _ostrel.Engine:
    """`_ostrel.Engine(text)`, a refused document raised as `DocumentError`."""
    try:
        return _ostrel.Engine(text, event_capacity)
    except ValueError as error:
        if getattr(error, "kind", "document") != "document":
            raise
        raise DocumentError.from_native(error, document) from None
