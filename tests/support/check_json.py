#!/usr/bin/python3
"""Checks a document of upgrade-package --json against its verb's schema.

usage: check_json.py SCHEMA_DIR VERB < DOCUMENT
Exit 0 when it holds; else 1, with why on standard output.
"""
import json
import pathlib
import sys

import jsonschema

schemas = pathlib.Path(sys.argv[1]).resolve()
verb = sys.argv[2]
try:
    doc = json.load(sys.stdin)
except ValueError as e:
    print(f"not one JSON document: {e}")
    sys.exit(1)
schema = json.loads((schemas / f"{verb}.schema.json").read_text())
resolver = jsonschema.RefResolver(base_uri=schemas.as_uri() + "/", referrer=schema)
validator = jsonschema.Draft202012Validator(schema, resolver=resolver)
errors = sorted(validator.iter_errors(doc), key=lambda e: list(e.absolute_path))
for e in errors:
    print("/".join(str(p) for p in e.absolute_path) or "(the document)", ":", e.message)
sys.exit(1 if errors else 0)
