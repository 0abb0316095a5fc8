#!/usr/bin/python3
"""Loads Kubernetes manifests strictly into the API models of python3-kubernetes.

Every field must be one the model knows, with a value of the model's type; a required field
must be there. Exits 1 with one line per problem, 0 when every document loads.
Usage: tools/check-manifest.py MANIFEST...
"""
import re
import sys

import kubernetes.client as models
import yaml

SCALARS = {"str": str, "int": int, "bool": bool, "float": (int, float)}


def model_for(document):
    """apps/v1 DaemonSet is V1DaemonSet."""
    version = str(document.get("apiVersion", "")).split("/")[-1]
    if not version:
        return None
    return getattr(models, version[0].upper() + version[1:] + str(document.get("kind", "")), None)


def check(value, type_name, path, problems):
    if type_name == "object":
        return  # IntOrString and free-form fields take anything
    if type_name in SCALARS:
        if isinstance(value, bool) and type_name != "bool":
            problems.append(f"{path}: {value!r} is not a {type_name}")
        elif not isinstance(value, SCALARS[type_name]):
            problems.append(f"{path}: {value!r} is not a {type_name}")
        return
    if type_name == "datetime":
        return
    if type_name.startswith("list["):
        if not isinstance(value, list):
            problems.append(f"{path}: not a list")
            return
        for i, item in enumerate(value):
            check(item, type_name[5:-1], f"{path}[{i}]", problems)
        return
    if type_name.startswith("dict("):
        item_type = re.match(r"dict\([^,]+, (.*)\)$", type_name).group(1)
        if not isinstance(value, dict):
            problems.append(f"{path}: not a mapping")
            return
        for key, item in value.items():
            check(item, item_type, f"{path}.{key}", problems)
        return
    model = getattr(models, type_name)
    if not isinstance(value, dict):
        problems.append(f"{path}: not a {type_name} mapping")
        return
    known = {json_name: python_name for python_name, json_name in model.attribute_map.items()}
    for key, item in value.items():
        if key not in known:
            problems.append(f"{path}.{key}: unknown field of {type_name}")
            continue
        check(item, model.openapi_types[known[key]], f"{path}.{key}", problems)


def main(paths):
    problems = []
    for path in paths:
        with open(path, encoding="utf-8") as f:
            for n, document in enumerate(yaml.safe_load_all(f)):
                if document is None:
                    continue
                model = model_for(document)
                if model is None:
                    problems.append(f"{path}#{n}: no model for {document.get('apiVersion')} "
                                    f"{document.get('kind')}")
                    continue
                check(document, model.__name__, f"{path}#{n}", problems)
                try:  # the models' own checks: required fields, allowed values
                    models.ApiClient()._ApiClient__deserialize(document, model.__name__)
                except (TypeError, ValueError) as e:
                    problems.append(f"{path}#{n}: {e}")
    for problem in problems:
        print(problem, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
