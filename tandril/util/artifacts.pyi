class ZellError:
    BATCH_ENDED: str

class Metric:
    name: str
    value: object
    weight: float
    def __init__(self, name: str, value, weight: float = 1.0) -> None: ...

class Params:
    params: list
    weight: float
    def __init__(self, params, weight: float = 1.0) -> None: ...

class Gradients:
    gradients: list
    weight: float
    def __init__(self, gradients, weight: float = 1.0) -> None: ...

class Model:
    model: object
    name: str
    def __init__(self, model, name: str) -> None: ...
