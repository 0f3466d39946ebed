// The D3DX 9 subset the demo and its tools call, declared by this project for its Linux stand-in.
#pragma once

#include <d3d9.h>

#define D3DX_PI 3.141592654f
// These three sentinels sit at the top of the UINT range (0xFFFFFFFF, 0xFFFFFFFE and 0xFFFFFFFD),
// so they can share a parameter with real sizes. Compare them as UINT, since as signed numbers
// they are negative.
#define D3DX_DEFAULT ((UINT)-1)
#define D3DX_DEFAULT_NONPOW2 ((UINT)-2)
#define D3DX_FROM_FILE ((UINT)-3)

// The code lies in Direct3D's own HRESULT range and is negative as an HRESULT, so FAILED catches
// it like the general errors.
#define D3DXERR_INVALIDDATA MAKE_D3DHRESULT(2905)

// Values 1 to 5 are alternatives, not bits: 3 is LINEAR, not NONE combined with POINT. The values
// from 0x00010000 up are flags to OR on top, so LINEAR with MIRROR_U is 0x00010003.
#define D3DX_FILTER_NONE 1
#define D3DX_FILTER_POINT 2
#define D3DX_FILTER_LINEAR 3
#define D3DX_FILTER_TRIANGLE 4
#define D3DX_FILTER_BOX 5
#define D3DX_FILTER_MIRROR_U 0x00010000
#define D3DX_FILTER_MIRROR_V 0x00020000
#define D3DX_FILTER_MIRROR_W 0x00040000
#define D3DX_FILTER_DITHER 0x00080000

// Both union members name the same 16 floats. The field names count from 1 and the array from 0,
// so _23 is m[1][2] and _41 is m[3][0].
typedef struct _D3DMATRIX {
    union {
        struct {
            float _11, _12, _13, _14;
            float _21, _22, _23, _24;
            float _31, _32, _33, _34;
            float _41, _42, _43, _44;
        };
        float m[4][4];
    };
} D3DMATRIX;

// 16 floats, row by row; a point is a row vector multiplied on the left.
struct D3DXMATRIX : D3DMATRIX {
    // A plain local declaration leaves the 16 floats unset. Fill the matrix, for example with
    // D3DXMatrixIdentity, before reading it.
    D3DXMATRIX() = default;
    // Indices count from 0 and are not checked; both must be 0 to 3. With row vectors the
    // translation is in row 3, so (3, 0) is the x offset.
    float& operator()(UINT row, UINT column) { return m[row][column]; }
    float operator()(UINT row, UINT column) const { return m[row][column]; }
    // Lets a matrix be passed where a float pointer is expected. The pointer refers into the
    // matrix itself, so it must not outlive it.
    operator float*() { return &_11; }
    operator const float*() const { return &_11; }
};

struct D3DXVECTOR3 {
    float x, y, z;
    // Needed because the constructor below would otherwise suppress the implicit one. It leaves x,
    // y and z unset.
    D3DXVECTOR3() = default;
    D3DXVECTOR3(float x_, float y_, float z_) : x(x_), y(y_), z(z_) {}
};

struct D3DXVECTOR4 {
    float x, y, z, w;
    D3DXVECTOR4() = default;
    D3DXVECTOR4(float x_, float y_, float z_, float w_) : x(x_), y(y_), z(z_), w(w_) {}
};

extern "C" {
D3DXMATRIX* WINAPI D3DXMatrixIdentity(D3DXMATRIX* out);
D3DXMATRIX* WINAPI D3DXMatrixTranslation(D3DXMATRIX* out, float x, float y, float z);
D3DXMATRIX* WINAPI D3DXMatrixLookAtLH(D3DXMATRIX* out, const D3DXVECTOR3* eye, const D3DXVECTOR3* at,
                                       const D3DXVECTOR3* up);
D3DXMATRIX* WINAPI D3DXMatrixPerspectiveFovLH(D3DXMATRIX* out, float fovY, float aspect, float zNear, float zFar);
// With row vectors the left operand takes effect first: world times view times projection carries
// a point from the model to the screen.
D3DXMATRIX* WINAPI D3DXMatrixMultiply(D3DXMATRIX* out, const D3DXMATRIX* a, const D3DXMATRIX* b);
// Swaps rows and columns, so _12 trades places with _21. This is what a shader reading its
// registers as columns needs from a matrix stored row by row.
D3DXMATRIX* WINAPI D3DXMatrixTranspose(D3DXMATRIX* out, const D3DXMATRIX* m);
}

// >> Shader constant tables
typedef const char* D3DXHANDLE;

typedef enum _D3DXREGISTER_SET {
    D3DXRS_BOOL = 0,
    D3DXRS_INT4 = 1,
    D3DXRS_FLOAT4 = 2,
    D3DXRS_SAMPLER = 3,
    // Not a real register set. It forces the enum to a type of at least 32 bits, which keeps the
    // layout of structs holding it fixed.
    D3DXRS_FORCE_DWORD = 0x7fffffff
} D3DXREGISTER_SET;

typedef enum _D3DXPARAMETER_CLASS {
    D3DXPC_SCALAR = 0,
    D3DXPC_VECTOR = 1,
    D3DXPC_MATRIX_ROWS = 2,
    D3DXPC_MATRIX_COLUMNS = 3,
    D3DXPC_OBJECT = 4,
    D3DXPC_STRUCT = 5,
    D3DXPC_FORCE_DWORD = 0x7fffffff
} D3DXPARAMETER_CLASS;

typedef enum _D3DXPARAMETER_TYPE {
    D3DXPT_VOID = 0,
    D3DXPT_BOOL = 1,
    D3DXPT_INT = 2,
    D3DXPT_FLOAT = 3,
    D3DXPT_STRING = 4,
    D3DXPT_TEXTURE = 5,
    D3DXPT_TEXTURE1D = 6,
    D3DXPT_TEXTURE2D = 7,
    D3DXPT_TEXTURE3D = 8,
    D3DXPT_TEXTURECUBE = 9,
    D3DXPT_SAMPLER = 10,
    D3DXPT_SAMPLER1D = 11,
    D3DXPT_SAMPLER2D = 12,
    D3DXPT_SAMPLER3D = 13,
    D3DXPT_SAMPLERCUBE = 14,
    D3DXPT_FORCE_DWORD = 0x7fffffff
} D3DXPARAMETER_TYPE;

typedef struct _D3DXCONSTANTTABLE_DESC {
    LPCSTR Creator;
    DWORD Version;
    UINT Constants;
} D3DXCONSTANTTABLE_DESC;

typedef struct _D3DXCONSTANT_DESC {
    LPCSTR Name;
    D3DXREGISTER_SET RegisterSet;
    // The constant occupies RegisterCount registers from this one on. A full 4x4 float matrix
    // placed at c4 has index 4 and count 4, covering c4 to c7.
    UINT RegisterIndex;
    UINT RegisterCount;
    D3DXPARAMETER_CLASS Class;
    D3DXPARAMETER_TYPE Type;
    UINT Rows;
    UINT Columns;
    UINT Elements;
    UINT StructMembers;
    UINT Bytes;
    LPCVOID DefaultValue;
} D3DXCONSTANT_DESC;

struct ID3DXBuffer : IUnknown {
    virtual LPVOID GetBufferPointer() = 0;
    virtual DWORD GetBufferSize() = 0;
};

// The virtual methods are called by their position, after three from IUnknown and two from
// ID3DXBuffer. Caller and implementation must be built from the same order, so moving or inserting
// a method means rebuilding both.
struct ID3DXConstantTable : ID3DXBuffer {
    virtual HRESULT GetDesc(D3DXCONSTANTTABLE_DESC* desc) = 0;
    virtual HRESULT GetConstantDesc(D3DXHANDLE constant, D3DXCONSTANT_DESC* desc, UINT* count) = 0;
    virtual UINT GetSamplerIndex(D3DXHANDLE constant) = 0;
    virtual D3DXHANDLE GetConstant(D3DXHANDLE parent, UINT index) = 0;
    virtual D3DXHANDLE GetConstantByName(D3DXHANDLE parent, LPCSTR name) = 0;
    virtual D3DXHANDLE GetConstantElement(D3DXHANDLE constant, UINT index) = 0;
    virtual HRESULT SetDefaults(IDirect3DDevice9* device) = 0;
    virtual HRESULT SetFloat(IDirect3DDevice9* device, D3DXHANDLE constant, float value) = 0;
    virtual HRESULT SetFloatArray(IDirect3DDevice9* device, D3DXHANDLE constant, const float* values,
                                  UINT count) = 0;
    virtual HRESULT SetInt(IDirect3DDevice9* device, D3DXHANDLE constant, INT value) = 0;
    virtual HRESULT SetBool(IDirect3DDevice9* device, D3DXHANDLE constant, BOOL value) = 0;
    virtual HRESULT SetVector(IDirect3DDevice9* device, D3DXHANDLE constant, const D3DXVECTOR4* vector) = 0;
    virtual HRESULT SetMatrix(IDirect3DDevice9* device, D3DXHANDLE constant, const D3DXMATRIX* matrix) = 0;
    virtual HRESULT SetMatrixTranspose(IDirect3DDevice9* device, D3DXHANDLE constant,
                                       const D3DXMATRIX* matrix) = 0;
};

typedef ID3DXConstantTable* LPD3DXCONSTANTTABLE;

extern "C" {
// On success the table is a COM reference held by the caller, who ends it with Release.
HRESULT WINAPI D3DXGetShaderConstantTable(const DWORD* function, ID3DXConstantTable** table);
HRESULT WINAPI D3DXCreateTextureFromFileA(IDirect3DDevice9* device, LPCSTR path, IDirect3DTexture9** texture);
}
