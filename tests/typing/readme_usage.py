"""The public API as README.md and docs/rounds.md use it, for `mypy --strict`: a wrong
type in a stub shows here as an error. It is checked, never run."""
import socket
import sys
import threading
from typing import Any, Dict, List, Optional, Union

import tandril.connect
from tandril.connect import AuthenticationError, RequestDropped
from tandril.host import ClientFn, ClientResult, ConnClient, ConnServer, Socket, connect_to
from tandril.util.artifacts import Gradients, Metric, Model, Params, ZellError
from tandril.util.calculations import add_gradient_weighted, divide_gradients, multiply_gradients
from tandril.util.general import (compute_eval, finish_clients, get_eval, init_parameters,
                                  return_models, save_model)
from tandril.util.gradround import batch_sgd_step, sgd_step, sgd_step_update
from tandril.util.meanround import avg_step, batch_avg_step, get_summed_params


def participant(port: int) -> int:
    listener = Socket("127.0.0.1", port)
    bound: int = listener.sock.getsockname()[1]
    print("listening on port", bound)
    conn: socket.socket = listener.get_incoming()
    server = ConnServer(conn)

    @server.add("scale")
    def scale(values: List[float], factor: float = 2) -> List[float]:
        return [v * factor for v in values]

    weights = [1.0, 2.0]

    def get_params() -> Union[List[Params], str]:
        return [Params(weights, weight=3.0)] if weights else ZellError.BATCH_ENDED

    def get_gradients() -> List[Gradients]:
        return [Gradients([0.5, 0.5])]

    def evaluate() -> List[Metric]:
        return [Metric("mse", 0.25, weight=10)]

    def return_models() -> List[Model]:
        return [Model(object(), "model")]

    finished = threading.Event()
    for name, fn in {"get_params": get_params, "get_gradients": get_gradients,
                     "evaluate": evaluate, "return_models": return_models}.items():
        server.add(name)(fn)
    server.add("finish")(finished.set)
    finished.wait()
    return 0


def coordinator(ports: List[int]) -> None:
    tandril.connect.set_key(tandril.connect.new_key())
    clients = [ConnClient(connect_to("127.0.0.1", port), index=i) for i, port in enumerate(ports)]
    scale: ClientFn = clients[0].call("scale")
    pending: ClientResult = scale.run([1, 2, 3], factor=10)
    print(pending.get())
    try:
        sizes = [init_parameters(c, [[0.0, 0.0]]).get() for c in clients]
    except RequestDropped as e:
        print(e)
    except AuthenticationError as e:
        print(e)
    except ConnectionError as e:
        print(e)
    else:
        print(sizes)
    for epoch in range(1, 3):
        avg_step(clients)
        sgd_step(clients)
        batch_avg_step(clients, epoch, 2)
        batch_sgd_step(clients, epoch, 2)
        summary: Optional[Dict[str, Any]] = get_eval(clients)
        if summary is not None:
            print(summary["mse"])
    went_on: bool = sgd_step_update(clients)
    weights, sums = get_summed_params(clients)
    if sums is not None:
        means = [divide_gradients(s, w) for s, w in zip(sums, weights)]
        print(went_on, means, multiply_gradients(means[0], 2.0),
              add_gradient_weighted(means[0], means[0], 0.5))
    print(compute_eval([[Metric("mse", 1.0)], None]))
    return_models(clients)
    save_model(Model(object(), "model"))
    finish_clients(clients)


if __name__ == "__main__":
    if sys.argv[1] == "participant":
        sys.exit(participant(int(sys.argv[2])))
    coordinator([int(p) for p in sys.argv[2:]])


# tandril.fed, as the README's quick start and API section use it.
import numpy as np
import numpy.typing as npt

import tandril.fed as fed


class LinearTask:
    """Least squares on this participant's own data, plain numpy."""

    def __init__(self, x: npt.NDArray[np.float64], y: npt.NDArray[np.float64]) -> None:
        self.x, self.y = x, y
        self.w: List[npt.NDArray[Any]] = [np.zeros(x.shape[1])]

    def get_weights(self) -> List[npt.NDArray[Any]]:
        return self.w

    def set_weights(self, weights: List[npt.NDArray[Any]]) -> None:
        self.w = weights

    def fit(self, config: Dict[str, Union[int, float, str, bool]]) -> "tuple[int, Dict[str, float]]":
        w, lr = self.w[0], float(config["lr"])
        for _ in range(10):
            w -= lr * self.x.T @ (self.x @ w - self.y) / len(self.y)
        return len(self.y), {"mse": float(np.mean((self.x @ w - self.y) ** 2))}

    def evaluate(self, config: Dict[str, Union[int, float, str, bool]]) -> "tuple[int, Dict[str, float]]":
        return len(self.y), {"mse": float(np.mean((self.x @ self.w[0] - self.y) ** 2))}


def fed_participant(task: LinearTask) -> None:
    fed.serve(task, listen=("0.0.0.0", 7001))
    fed.serve(task, coordinator=("hostC", 7000), name="hostA", retry_for=60.0)


def fed_coordinator() -> None:
    with fed.Server(["hostA:7001", "hostB:7001"], strategy=fed.FedAdam(lr=0.05, aggregate=fed.TrimmedMean(0.2)),
                    config={"lr": 0.1}) as server:
        history: fed.History = server.fit(20, checkpoint="ckpt", log_dir="logs")
        last: fed.RoundRecord = history[-1]
        print(last.evaluation["mse"], history.metric("mse"), server.weights[0], server.evaluate())
        server.export("model.safetensors", names=["weight"])
    resumed = fed.Server(listen=("0.0.0.0", 7000), min_participants=2, config=lambda r: {"lr": 0.1 / r})
    resumed.load_state_dict(fed.load_checkpoint("ckpt"))
    resumed.fit(5, evaluate_every=5, progress=False)
    resumed.close()


def fed_compressed_coordinator() -> None:
    with fed.Server(["hostA:7001", "hostB:7001"], uplink=fed.TopK(ratio=0.01), downlink=fed.Int8Block()) as server:
        history = server.fit(100, evaluate_every=10)
        print(sum(r.bytes_sent + r.bytes_received for r in history), server.uplink, server.downlink)
