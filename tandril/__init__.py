"""Federated training across processes and machines.

A participant serves named functions over TCP (:mod:`tandril.host`); a coordinator
drives federated averaging of parameters (:mod:`tandril.util.meanround`) or gradients
(:mod:`tandril.util.gradround`) and aggregates evaluation metrics
(:mod:`tandril.util.general`).
"""
