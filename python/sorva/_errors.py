"""Short errors for calls that do not match a function's signature.

When a call's arguments do not fit, pybind11 raises a TypeError that lists every overload
and then the repr of every argument: the whole firmware and the key in clear, hundreds of
kilobytes on a CI log. `guard` wraps each function of the extension so that such a call
raises instead one line that names the function, the argument and what was wrong, and
never shows an argument's value (an out-of-range number aside, which is no secret). The
signature is read from the first line of the function's docstring, which pybind11 writes
from the binding itself, so the binding stays the one place it is written.

One type per kind of mistake, the same for every function: TypeError for a wrong type, a
missing or unknown argument; ArgumentError (a sorva.Error and a ValueError, code
"invalid_argument") for a value of the right type that the function cannot take.
"""

import difflib
import functools

from sorva._sorva import Error

# The longest message a mistake gives; a longer one is cut.
MESSAGE_LIMIT = 300


class ArgumentError(Error, ValueError):
    """A value of the right type that a function cannot take: a key of the wrong length, a
    number out of range, an unknown type name. Its .code is "invalid_argument"."""

    def __init__(self, message, code="invalid_argument"):
        super().__init__(message)
        self.code = code


class _Parameter:
    __slots__ = ("name", "annotation", "required", "keyword_only")

    def __init__(self, name, annotation, required, keyword_only):
        self.name = name
        self.annotation = annotation
        self.required = required
        self.keyword_only = keyword_only


def _split_top_level(text):
    """Splits at the commas that are outside brackets and quotes."""
    parts, depth, quote, start = [], 0, None, 0
    for i, c in enumerate(text):
        if quote:
            if c == quote:
                quote = None
        elif c in "'\"":
            quote = c
        elif c in "([{":
            depth += 1
        elif c in ")]}":
            depth -= 1
        elif c == "," and depth == 0:
            parts.append(text[start:i])
            start = i + 1
    parts.append(text[start:])
    return [p.strip() for p in parts if p.strip()]


def parameters(signature_line):
    """The parameters of a pybind11 signature line "f(a: T, *, b: U = d) -> R"."""
    open_at = signature_line.index("(")
    depth = 0
    for close_at in range(open_at, len(signature_line)):
        if signature_line[close_at] == "(":
            depth += 1
        elif signature_line[close_at] == ")":
            depth -= 1
            if depth == 0:
                break
    result, keyword_only = [], False
    for part in _split_top_level(signature_line[open_at + 1:close_at]):
        if part == "*":
            keyword_only = True
            continue
        head, _, default = part.partition("=")
        name, _, annotation = head.partition(":")
        result.append(_Parameter(name.strip(), annotation.strip(), not default.strip(), keyword_only))
    return result


def _type_name(value):
    return type(value).__name__


def _fits(annotation, value):
    """Whether value is of the type a pybind11 annotation names; None when it cannot say."""
    if annotation.startswith("Optional[") and annotation.endswith("]"):
        return value is None or _fits(annotation[len("Optional["):-1], value)
    if annotation == "str":
        return isinstance(value, str)
    if annotation == "int":
        return isinstance(value, int)
    if annotation == "bool":
        return isinstance(value, (bool, int))
    if annotation.startswith("List["):
        return isinstance(value, (list, tuple))
    return None


def _expected(annotation):
    if annotation.startswith("Optional[") and annotation.endswith("]"):
        return _expected(annotation[len("Optional["):-1]) + " or None"
    if annotation.startswith("List["):
        return "a list of " + annotation[len("List["):-1].rsplit(".", 1)[-1]
    return annotation


def _number_text(value):
    text = str(value)
    return text if len(text) <= 24 else f"a {len(text.lstrip('-'))}-digit number"


def diagnose(function_name, params, args, kwargs):
    """The exception a call that pybind11 refused deserves: (type, message)."""
    where = f"{function_name}()"
    positional = [p for p in params if not p.keyword_only]
    if len(args) > len(positional):
        names = ", ".join(p.name for p in positional) or "no"
        return TypeError, (f"{where}: {len(args)} positional arguments given, it takes "
                           f"{len(positional)} ({names}); the others are keywords")
    known = {p.name for p in params}
    for key in kwargs:
        if key not in known:
            close = difflib.get_close_matches(key, known, n=1, cutoff=0.5)
            close += [n for n in known if n.lower() == key.lower() and n not in close]
            hint = f": did you mean {close[0]}?" if close else f" (it takes {', '.join(sorted(known))})"
            return TypeError, f"{where}: unknown keyword {key}{hint}"
    given = {}
    for p, value in zip(positional, args):
        if p.name in kwargs:
            return TypeError, f"{where}: {p.name} given twice, by position and by keyword"
        given[p.name] = value
    given.update(kwargs)
    for p in params:
        if p.required and p.name not in given:
            kind = "keyword argument" if p.keyword_only else "argument"
            return TypeError, f"{where}: missing {kind} {p.name}"
    for p in params:
        if p.name not in given:
            continue
        value = given[p.name]
        fits = _fits(p.annotation, value)
        if fits is False:
            return TypeError, f"{where}: {p.name} must be {_expected(p.annotation)}, not {_type_name(value)}"
        if fits and isinstance(value, int) and not isinstance(value, bool) and "int" in p.annotation:
            # The type is right; pybind11 refuses an int only when it does not fit the C++ type.
            return ArgumentError, f"{where}: {p.name} {_number_text(value)} is out of range"
    return TypeError, f"{where}: the arguments do not match ({', '.join(p.name for p in params)})"


def _cut(message):
    return message if len(message) <= MESSAGE_LIMIT else message[:MESSAGE_LIMIT - 3] + "..."


def guard(function):
    """function (of the extension), raising the short errors above instead of pybind11's."""
    doc = function.__doc__ or ""
    name = function.__name__
    first = doc.splitlines()[0] if doc else ""
    params = parameters(first) if first.startswith(name + "(") else None

    @functools.wraps(function)
    def call(*args, **kwargs):
        replacement = None
        try:
            return function(*args, **kwargs)
        except TypeError as e:
            # The module's own TypeErrors name the argument and its type alone.
            if params is None or "incompatible function arguments" not in str(e):
                replacement = TypeError(_cut(f"{name}(): {e}"))
        except Error as e:
            if e.code != "invalid_argument" or isinstance(e, ArgumentError):
                raise
            replacement = ArgumentError(_cut(f"{name}(): {e}"))
        if replacement is None:
            kind, message = diagnose(name, params, args, kwargs)
            replacement = kind(_cut(message))
        # Raised outside the except clauses: the refused call's exception, whose text holds
        # every argument, is not kept as this one's context.
        raise replacement

    return call
