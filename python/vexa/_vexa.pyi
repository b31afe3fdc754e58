"""Type stubs of the compiled module `vexa._vexa`, re-exported by `vexa`."""

from os import PathLike
from typing import Any, Optional, Union, overload

import numpy as np
import numpy.typing as npt

__version__: str

StrPath = Union[str, PathLike[str]]
FloatArray = npt.NDArray[np.float32]

# Errors: one family rooted at Error; str(error) is the library's own text.
class Error(Exception):
    """The root of every error the vexa module raises."""

class ConfigError(Error, ValueError):
    """A configuration field set to a value outside its range."""

class ArrayError(Error, ValueError):
    """An array of the wrong dtype or shape, or one named after no host tensor of the plan."""

class GraphError(Error):
    """An invalid graph, planner configuration or composition ("invalid graph: ...")."""

class AllocationError(Error):
    """Tile memory planning failed or a 32-bit size overflowed ("SRAM allocation failed: ...")."""

class ExchangeError(Error):
    """The exchange encoder failed while lowering."""

class DeviceFault(Error):
    """The device stopped a run, or a host tensor did not fit it."""

    kind: str
    phase: Optional[int]
    exchange_phase: bool
    tile: Optional[int]
    cycle: Optional[int]
    address: Optional[int]
    detail: str

class ImageError(Error):
    """A program image that cannot be written or read."""

# Records.
class TensorId:
    """The number of a tensor in a graph or schedule."""

    def __init__(self, value: int) -> None: ...
    @property
    def value(self) -> int: ...
    def __hash__(self) -> int: ...

class Schedule:
    """A static schedule: layouts, phases and SRAM allocations; shared, never copied."""

    @property
    def tile_count(self) -> int: ...
    @property
    def phase_count(self) -> int: ...
    @property
    def allocation_count(self) -> int: ...
    @property
    def tensor_names(self) -> dict[int, str]:
        """The name of every named tensor, by tensor number."""

class HostTensor:
    """A float32 matrix a plan reads or writes, with the tile SRAM pieces that hold it."""

    @property
    def name(self) -> str: ...
    @property
    def role(self) -> str:
        """"input", "parameter" or "output"."""
    @property
    def rows(self) -> int: ...
    @property
    def columns(self) -> int: ...
    @property
    def shape(self) -> tuple[int, int]: ...
    @property
    def element(self) -> str:
        """The element type on the device: "f32", "f16", "f8e4m3" or "bytes"."""
    @property
    def piece_count(self) -> int: ...
    @property
    def alias(self) -> Optional[str]:
        """Another name the tensor answers to (an imported model's own name for it), or None."""
    @property
    def has_constant(self) -> bool:
        """Whether the plan carries the tensor's values, which a run writes unless given others."""

class Plan:
    """A schedule and the host tensors its run reads and writes."""

    @property
    def schedule(self) -> Schedule: ...
    @property
    def operator(self) -> str:
        """"gemm", "mlp", "layer-norm", "attention", "transformer-encoder" or "unknown"."""
    @property
    def tensors(self) -> list[HostTensor]:
        """Inputs, then parameters, then outputs (the plan's own, not copies)."""
    def tensor(self, name: str) -> Optional[HostTensor]:
        """The host tensor named or aliased `name`, or None."""

# Planner configurations: keyword arguments over the `vexa plan` defaults; every field checks its
# range when set (ConfigError) and its type (TypeError).
class GemmConfig:
    """A blocked GEMM C = A x B of (rows x inner_dimension) x (inner_dimension x columns)."""

    rows: int
    inner_dimension: int
    columns: int
    block_dimension: int
    inner_block_dimension: int
    row_block_dimension: int
    data_type: str
    retain_profile_metadata: bool
    tile_count: int
    data_base: int
    data_limit: int
    def __init__(
        self,
        *,
        rows: int,
        inner_dimension: int,
        columns: int,
        block_dimension: int = 64,
        inner_block_dimension: int = 32,
        row_block_dimension: int = 0,
        data_type: str = "f32",
        retain_profile_metadata: bool = True,
        tile_count: int = 1472,
        data_base: int = 0xA0000,
        data_limit: int = 0xE8000,
    ) -> None: ...
    def __copy__(self) -> GemmConfig: ...

class MlpConfig:
    """A blocked MLP: layers of batch x width GEMMs with GeLU between them."""

    batch: int
    width: int
    layers: int
    block_dimension: int
    inner_block_dimension: int
    row_block_dimension: int
    data_type: str
    tile_count: int
    data_base: int
    data_limit: int
    def __init__(
        self,
        *,
        batch: int,
        width: int,
        layers: int,
        block_dimension: int = 64,
        inner_block_dimension: int = 64,
        row_block_dimension: int = 0,
        data_type: str = "f32",
        tile_count: int = 1472,
        data_base: int = 0xA0000,
        data_limit: int = 0xE8000,
    ) -> None: ...
    def __copy__(self) -> MlpConfig: ...

class AttentionConfig:
    """Blocked multi-head attention with an online softmax."""

    batch_size: int
    query_sequence_length: int
    sequence_length: int
    hidden_size: int
    attention_heads: int
    query_block_rows: int
    key_block_rows: int
    tile_count: int
    data_base: int
    data_limit: int
    def __init__(
        self,
        *,
        batch_size: int,
        sequence_length: int,
        hidden_size: int,
        attention_heads: int,
        query_sequence_length: int = 0,
        query_block_rows: int = 0,
        key_block_rows: int = 0,
        tile_count: int = 1472,
        data_base: int = 0xA0000,
        data_limit: int = 0xE8000,
    ) -> None: ...
    def __copy__(self) -> AttentionConfig: ...

class LayerNormConfig:
    """An FP16 layer norm with affine parameters over row shards."""

    rows: int
    columns: int
    row_block_dimension: int
    epsilon: float
    epsilon_bits: int
    tile_count: int
    data_base: int
    data_limit: int
    def __init__(
        self,
        *,
        rows: int,
        columns: int,
        row_block_dimension: int = 0,
        epsilon: float = 1e-5,
        epsilon_bits: int = 0x3727C5AC,
        tile_count: int = 1472,
        data_base: int = 0xA0000,
        data_limit: int = 0xE8000,
    ) -> None: ...
    def __copy__(self) -> LayerNormConfig: ...

class TransformerEncoderConfig:
    """A whole post-norm transformer encoder stack."""

    layers: int
    hidden: int
    heads: int
    feed_forward: int
    sequence: int
    batch: int
    weight_type: str
    tile_count: int
    resident_base: int
    resident_limit: int
    transient_base: int
    transient_limit: int
    shard_rows: int
    retain_profile_metadata: bool
    gelu: str
    epsilon: float
    epsilon_bits: int
    def __init__(
        self,
        *,
        layers: int,
        hidden: int,
        heads: int,
        feed_forward: int,
        sequence: int,
        batch: int = 1,
        weight_type: str = "f16",
        tile_count: int = 1472,
        resident_base: int = 0x88000,
        resident_limit: int = 0xE8000,
        transient_base: int = 0x58000,
        transient_limit: int = 0x80000,
        shard_rows: int = 0,
        retain_profile_metadata: bool = True,
        gelu: str = "erf",
        epsilon: float = 1e-5,
        epsilon_bits: int = 0x3727C5AC,
    ) -> None: ...
    def __copy__(self) -> TransformerEncoderConfig: ...

def plan_gemm(config: GemmConfig) -> Plan:
    """Plans a blocked GEMM (row_block_dimension 0: the tuned choice)."""

def plan_mlp(config: MlpConfig) -> Plan:
    """Plans a blocked MLP (row_block_dimension 0: the tuned choice)."""

def plan_attention(config: AttentionConfig) -> Plan:
    """Plans blocked multi-head attention."""

def plan_layer_norm(config: LayerNormConfig) -> Plan:
    """Plans an FP16 affine layer norm (row_block_dimension 0: every shard on its own tile)."""

@overload
def plan_transformer_encoder(config: TransformerEncoderConfig) -> Plan:
    """Plans a whole transformer encoder stack; its parameters are given to run."""

@overload
def plan_transformer_encoder(encoder: ImportedEncoder, **overrides: Any) -> Plan:
    """Plans an imported model (its config with the TransformerEncoderConfig fields given as
    keywords set) with every parameter stored in the plan and the model's input and output names
    as aliases: a run needs only the hidden states."""

def choose_gemm_row_block(config: GemmConfig) -> Optional[int]:
    """The row block plan_gemm takes when the config leaves it 0; None when none fits."""

# Lowering.
class Step:
    """One step of a tile's program."""

    @property
    def kind(self) -> str:
        """"exchange", "compute" or "idle"."""
    @property
    def phase(self) -> int: ...
    @property
    def epoch(self) -> Optional[int]: ...
    @property
    def operation(self) -> Optional[str]:
        """The kernel a compute step runs."""
    @property
    def words(self) -> Optional[npt.NDArray[np.uint32]]:
        """An exchange step's words: a read-only view, no copy; None for other steps."""

class TileProgram:
    """The lockstep program of one tile."""

    @property
    def tile(self) -> int: ...
    def __len__(self) -> int: ...
    def __getitem__(self, index: int) -> Step: ...

class Programs:
    """One lowered program per tile, in tile order."""

    def __len__(self) -> int: ...
    def __getitem__(self, tile: int) -> TileProgram: ...

def lower(schedule: Union[Schedule, Plan], *, threads: int = 0) -> Programs:
    """Lowers a schedule into one lockstep program per tile for the m420 board."""

# Verification.
class Violation:
    """One rule a schedule or its programs break."""

    @property
    def kind(self) -> str: ...
    @property
    def phase(self) -> Optional[int]: ...
    @property
    def tile(self) -> Optional[int]: ...
    @property
    def tensor(self) -> Optional[int]: ...
    @property
    def address(self) -> Optional[int]: ...
    @property
    def text(self) -> str: ...

class VerifyReport:
    """Every violation found, in the order found; str() lists them."""

    @property
    def violations(self) -> list[Violation]: ...
    @property
    def ok(self) -> bool: ...
    def __bool__(self) -> bool: ...
    def __len__(self) -> int: ...

def verify_schedule(schedule: Union[Schedule, Plan], *, threads: int = 0) -> VerifyReport:
    """Checks a schedule's allocations, layouts, phases and data flow."""

def verify_programs(
    schedule: Union[Schedule, Plan], programs: Programs, *, threads: int = 0
) -> VerifyReport:
    """Checks lowered programs against their schedule on the m420 board's timing."""

# Summaries, printing and the memory report.
class ScheduleSummary:
    """Counts of a schedule's records; str() prints them."""

    tile_count: int
    compute_phases: int
    exchange_phases: int
    commands_by_operation: dict[str, int]
    commands: int
    transfers: int
    bytes_moved: int
    allocations: int
    home_bytes: int
    staging_bytes: int
    tiles_used: int

class ProgramsSummary:
    """Counts of the lowered programs' steps and words; str() prints them."""

    steps: int
    words: int
    distinct_rows: int
    broken_steps: int

@overload
def summarize(schedule: Union[Schedule, Plan]) -> ScheduleSummary: ...
@overload
def summarize(programs: Programs) -> ProgramsSummary: ...
def format_schedule(
    schedule: Schedule,
    *,
    first_tile: int = 0,
    tile_end: Optional[int] = None,
    first_phase: int = 0,
    phase_end: Optional[int] = None,
) -> str:
    """The schedule as text, limited to tiles [first_tile, tile_end) and phases [first, end)."""

def format_programs(
    schedule: Schedule,
    programs: Programs,
    *,
    first_tile: int = 0,
    tile_end: Optional[int] = None,
    first_phase: int = 0,
    phase_end: Optional[int] = None,
    show_words: bool = True,
) -> str:
    """The programs as text with the schedule's tensor names."""

class RegionUsage:
    """The peak use of one region of the SRAM map."""

    name: str
    base: int
    limit: int
    capacity: int
    peak_bytes: int
    peak_tile: int
    headroom: int

class MemoryReport:
    """The bytes in use on every tile in every phase; str() prints the report."""

    peak_tile: Optional[int]
    peak_phase: int
    peak_bytes: int
    regions: list[RegionUsage]
    problems: list[str]

def memory_report(schedule: Union[Schedule, Plan], *, largest_buffers: int = 10) -> MemoryReport:
    """The schedule's memory use and its peak."""

# The program image.
class ProgramImageHeader:
    format_version: int
    architecture: str
    board: str
    tile_count: int
    producer_version: str

class ProgramImage:
    """A program image read back."""

    header: ProgramImageHeader
    plan: Plan
    programs: Programs

def write_image(plan: Plan, programs: Programs) -> bytes:
    """The program image as bytes."""

def write_image_file(path: StrPath, plan: Plan, programs: Programs) -> None:
    """Writes the program image to `path`."""

def read_image(data: bytes) -> ProgramImage:
    """Reads a program image from bytes; ImageError for anything else."""

def read_image_file(path: StrPath) -> ProgramImage:
    """Reads a program image file."""

def time_plan_and_lower_gemm(config: GemmConfig, *, repeats: int = 1) -> float:
    """Seconds one plan_gemm and lower take in C++ alone (the mean of `repeats` runs)."""

# The device.
class TileSram:
    """The SRAM of one tile: paged, remembering which bytes were written."""

    page_bytes: int
    @property
    def tile(self) -> int: ...
    @property
    def size(self) -> int: ...
    @property
    def page_count(self) -> int: ...
    def page(self, index: int) -> Optional[npt.NDArray[np.uint8]]:
        """Page `index` as a read-only view of the SRAM in place; None while unwritten."""
    def write(self, address: int, data: Union[bytes, npt.ArrayLike]) -> None:
        """Writes bytes at `address` and marks them written."""
    def read(self, address: int, count: int) -> npt.NDArray[np.uint8]:
        """A copy of `count` bytes from `address`."""
    def first_unwritten(self, address: int, count: int) -> Optional[int]: ...

class DeviceMemory:
    """The SRAM of every tile."""

    def __init__(self, tile_count: int, sram_bytes: int = 0xE8000) -> None: ...
    @property
    def tile_count(self) -> int: ...
    @property
    def sram_bytes(self) -> int: ...
    @property
    def resident_bytes(self) -> int: ...
    def tile(self, tile: int) -> TileSram: ...
    def write_tensor(self, tensor: HostTensor, values: FloatArray) -> None:
        """Writes a float32 array of the tensor's shape into its pieces."""
    def read_tensor(self, tensor: HostTensor) -> FloatArray:
        """The tensor read back as a new float32 array."""

class PhaseCycles:
    phase: int
    exchange: bool
    cycles: int

class RunReport:
    """The predicted cycles and the work of a run."""

    phases: list[PhaseCycles]
    exchange_cycles: int
    compute_cycles: int
    total_cycles: int
    exchanged_bytes: int
    kernels: int

class RunResult:
    outputs: dict[str, FloatArray]
    report: RunReport
    memory: DeviceMemory

def run(
    plan: Plan, programs: Programs, inputs: dict[str, FloatArray], *, threads: int = 0
) -> RunResult:
    """Writes every input and parameter, from `inputs` (by name or alias) or else from the
    constant the plan carries, runs on the m420 board and reads every output."""

def run_programs(memory: DeviceMemory, programs: Programs, *, threads: int = 0) -> RunReport:
    """Runs the programs on `memory` as it is."""

# Graphs and the generic compile path.
class Tensor:
    id: TensorId
    name: str
    shape: list[int]
    kind: str

class Graph:
    """A tensor graph, built operation by operation."""

    def __init__(self) -> None: ...
    tensors: list[Tensor]
    outputs: list[TensorId]
    def input(self, name: str, shape: list[int]) -> TensorId: ...
    def weight(self, name: str, shape: list[int]) -> TensorId: ...
    def matmul(self, name: str, left: TensorId, right: TensorId) -> TensorId: ...
    def add(self, name: str, left: TensorId, right: TensorId) -> TensorId: ...
    def transpose(self, name: str, input: TensorId, permutation: list[int]) -> TensorId: ...
    def layer_norm(self, name: str, input: TensorId, epsilon: float = 1e-5) -> TensorId: ...
    def softmax(self, name: str, input: TensorId, axis: int) -> TensorId: ...
    def gelu(self, name: str, input: TensorId) -> TensorId: ...
    def mark_output(self, id: TensorId) -> None: ...
    def validate(self) -> None: ...

def compile(graph: Graph, *, tile_count: int = 64) -> Schedule:
    """Compiles a graph into a schedule over tiles 0 .. tile_count - 1."""

def encoder_graph(
    *, sequence: int = 32, hidden: int = 64, heads: int = 4, feed_forward: int = 256
) -> Graph:
    """The graph of one transformer encoder layer."""

# The ONNX front end.
class ImportedEncoder:
    """An encoder stack read from an ONNX model."""

    @property
    def config(self) -> TransformerEncoderConfig:
        """The model's configuration (a copy)."""
    @property
    def weights(self) -> dict[str, FloatArray]:
        """Every parameter as a read-only float32 array, by "layer.N.ROLE"."""
    @property
    def gelu(self) -> str:
        """"erf" or "tanh"."""
    @property
    def input_name(self) -> str: ...
    @property
    def output_name(self) -> str: ...

def import_onnx(
    path: StrPath, *, batch: Optional[int] = None, sequence: Optional[int] = None
) -> ImportedEncoder:
    """Reads a post-norm transformer encoder stack from an ONNX file."""

def encoder_parameters(encoder: ImportedEncoder, plan: Plan) -> dict[str, FloatArray]:
    """Every parameter of the model as a float32 array of its host tensor's shape, by the plan's
    tensor name."""
