"""`DocumentError` and `check`: a refused run document as data."""

from __future__ import annotations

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
        return cls(
            str(error),
            path=getattr(error, "path", None),
            message=getattr(error, "message", None),
            hint=getattr(error, "hint", None),
            line=getattr(error, "line", None),
            column=getattr(error, "column", None),
        )


def native_engine(text: str, event_capacity: int | None, document: Any) -> _ostrel.Engine:
    """`_ostrel.Engine(text)`, a refused document raised as `DocumentError`."""
    try:
        return _ostrel.Engine(text, event_capacity)
    except ValueError as error:
        if getattr(error, "kind", "document") != "document":
            raise
        raise DocumentError.from_native(error, document) from None
